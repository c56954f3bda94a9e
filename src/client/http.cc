/*
 * Keeps header fields as a plain list that lookups scan from the front, so the first of several
 * fields with one name wins, and digs the HTTP response out of an error's detail.
 */
#include "client/http.h"

#include <algorithm>

namespace client {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative values other than
           // EOF, which a signed char can hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Header::Set(std::string_view name, std::string value) {
  // A replaced name loses its old place and moves to the end.
  std::erase_if(entries_, [&](const auto& e) { return SameName(e.first, name); });
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (SameName(n, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return SameName(e.first, name); });
}

const Response* ResponseOf(const base::Status& s) {
  const ResponseDetail* d = s.detail_as<ResponseDetail>();
  return d != nullptr ? d->Response.get() : nullptr;
}

}  // namespace client

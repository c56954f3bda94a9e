// Builders shared by the fuzz targets: dynamic values, keys and texts drawn
// from the fuzzer's bytes. Texts mostly come from small vocabularies (the
// words, numbers and markers the code under test treats specially) so that
// the fuzzer reaches deep paths quickly; some are raw bytes.
//
// Threading: used by one fuzzing thread.
#ifndef VD_FUZZ_FUZZ_VALUES_H_
#define VD_FUZZ_FUZZ_VALUES_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "records/records.h"

namespace fuzz {

// One of `words`, or (one time in eight) raw bytes of at most `max_raw`.
inline std::string PickText(FuzzedDataProvider& p, const std::vector<std::string>& words,
                            size_t max_raw = 16) {
  if (words.empty() || p.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return p.ConsumeRandomLengthString(max_raw);
  }
  return words[p.ConsumeIntegralInRange<size_t>(0, words.size() - 1)];
}

// Map keys: field-like names, flat-key syntax and a key with a dot in it.
inline const std::vector<std::string>& KeyWords() {
  static const std::vector<std::string> words{"name", "tags", "rule", "port", "a", "b",  "a.b",
                                              "#",    "%",    "0",    "1",    "",  "~1", "id"};
  return words;
}

// Texts that parse as something, or almost do, and the unknown marker.
inline const std::vector<std::string>& TextWords() {
  static const std::vector<std::string> words{"",
                                              "0",
                                              "1",
                                              "-1",
                                              "010",
                                              "0x1f",
                                              "1.5",
                                              "1e400",
                                              "nan",
                                              "-0",
                                              "true",
                                              "false",
                                              "abc",
                                              "a.b",
                                              "#",
                                              "2147483648",
                                              "9223372036854775808",
                                              std::string(records::kUnknownValue),
                                              "${var.x}"};
  return words;
}

inline base::Value ConsumeNumber(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return base::Value(p.ConsumeIntegral<int64_t>());
    case 1: {
      const auto tag = static_cast<base::NumTag>(
          p.ConsumeIntegralInRange<int>(0, static_cast<int>(base::NumTag::kUintptr)));
      return base::IsUnsignedTag(tag) ? base::Value::Unsigned(p.ConsumeIntegral<uint64_t>(), tag)
                                      : base::Value::Integer(p.ConsumeIntegral<int64_t>(), tag);
    }
    case 2: {
      double d = p.ConsumeFloatingPoint<double>();
      if (std::isnan(d)) d = 0;  // NaN never equals itself; the deep-equality checks need that
      return base::Value(d);
    }
    default:
      return base::Value(static_cast<int64_t>(p.ConsumeIntegralInRange<int>(-2, 5)));
  }
}

// A nested dynamic value of every kind, at most `depth` levels deep.
inline base::Value ConsumeValue(FuzzedDataProvider& p, int depth) {
  const int kind = p.ConsumeIntegralInRange<int>(0, depth > 0 ? 9 : 4);
  switch (kind) {
    case 0:
      return base::Value();
    case 1:
      return base::Value(PickText(p, TextWords()));
    case 2:
      return ConsumeNumber(p);
    case 3:
      return base::Value(p.ConsumeBool());
    case 4:
      return base::Value(PickText(p, TextWords()));
    case 5:
    case 6: {
      base::ValueList l;
      for (int n = p.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        l.push_back(ConsumeValue(p, depth - 1));
      }
      return base::Value(std::move(l));
    }
    case 7: {
      base::MapList l;
      for (int n = p.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        base::ValueMap m;
        for (int k = p.ConsumeIntegralInRange<int>(0, 3); k > 0; --k) {
          m[PickText(p, KeyWords(), 6)] = ConsumeValue(p, depth - 1);
        }
        l.push_back(std::move(m));
      }
      return base::Value(std::move(l));
    }
    case 8: {
      base::ValueMap m;
      for (int k = p.ConsumeIntegralInRange<int>(0, 4); k > 0; --k) {
        m[PickText(p, KeyWords(), 6)] = ConsumeValue(p, depth - 1);
      }
      return base::Value(std::move(m));
    }
    default: {
      base::StringMap m;
      for (int k = p.ConsumeIntegralInRange<int>(0, 4); k > 0; --k) {
        m[PickText(p, KeyWords(), 6)] = PickText(p, TextWords());
      }
      return base::Value(std::move(m));
    }
  }
}

// A string-keyed map of nested values (the form of a configuration).
inline base::ValueMap ConsumeValueMap(FuzzedDataProvider& p, int depth) {
  base::ValueMap m;
  for (int k = p.ConsumeIntegralInRange<int>(0, 6); k > 0; --k) {
    m[PickText(p, KeyWords(), 6)] = ConsumeValue(p, depth);
  }
  return m;
}

}  // namespace fuzz

#endif  // VD_FUZZ_FUZZ_VALUES_H_

/*
 * Turns the words of a command line into Options through a table that maps each flag to a small
 * function storing its value. ParseFlags goes from left to right, splits a flag from its value,
 * looks the flag up and calls its setter, which checks the value before storing it. The first
 * problem ends the reading, and what earlier flags stored stays in the output. A repeated flag
 * replaces its earlier value, except --fault, which adds one more fault.
 */
#include "flags.h"

#include <functional>
#include <map>
#include <utility>

namespace sandbox {

const char* const kUsage = R"(usage: ostrelo-sandbox [flags]

Serves the Ostrelo REST API under /v1/ on 127.0.0.1.

  --port N               port to listen on; 0 (the default) picks a free one
  --data FILE            keep the objects in FILE (rewritten atomically on change)
  --email E --token T    require HTTP basic authentication with these credentials
  --cert FILE --key FILE serve HTTPS with this certificate chain and key
  --create-delay N       a new object answers 404 to its first N reads
  --delete-delay N       a deleted object is still found by the next N reads
  --update-delay N       an updated object shows its old fields to the next N reads
  --latency-ms N         wait N milliseconds before answering each API request
  --page-length N        list calls answer at most N objects a page (default 100)
  --fault JSON           inject a fault, e.g. {"method":"GET","path":"/v1/spaces/.*",
                         "status":503,"body":"busy","count":2} or {"drop":true}
  --keep-alive-seconds N close idle connections after N seconds (default 5)
)";

namespace {

// A whole number of at most nine digits.
bool ParseCount(const std::string& s, int* out) {
  // Nine digits make at most 999999999, which fits a 32-bit int, so the sum below cannot overflow.
  // *out is written only on success.
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// Stores one flag's value; false with `problem` set when it is unusable.
using Setter = std::function<bool(const std::string& value, Options* o, std::string* problem)>;

// A flag with a whole-number value of at least `min` and at most `max`.
Setter Count(int Options::*field, int min = 0, int max = 999999999) {
  // The lambda copies the member pointer and the bounds, because it outlives this call in the
  // table of Flags. It leaves the problem text empty, so ParseFlags words the message.
  return [=](const std::string& v, Options* o, std::string*) {
    int n = 0;
    if (!ParseCount(v, &n) || n < min || n > max) return false;
    o->*field = n;
    return true;
  };
}
Setter Delay(int Delays::*field) {
  return [=](const std::string& v, Options* o, std::string*) {
    int n = 0;
    if (!ParseCount(v, &n)) return false;
    o->delays.*field = n;
    return true;
  };
}
Setter Text(std::string Options::*field) {
  return [=](const std::string& v, Options* o, std::string*) {
    o->*field = v;
    return true;
  };
}

const std::map<std::string, Setter>& Flags() {
  // Built on first use and kept until the process ends, so no destructor of the table runs at
  // exit.
  static const auto* flags = new std::map<std::string, Setter>{
      {"--port", Count(&Options::port, 0, 65535)},
      {"--data", Text(&Options::data_file)},
      {"--email", Text(&Options::email)},
      {"--token", Text(&Options::token)},
      {"--cert", Text(&Options::cert_file)},
      {"--key", Text(&Options::key_file)},
      {"--create-delay", Delay(&Delays::create_reads)},
      {"--delete-delay", Delay(&Delays::delete_reads)},
      {"--update-delay", Delay(&Delays::update_reads)},
      {"--latency-ms", Count(&Options::latency_ms)},
      {"--page-length", Count(&Options::page_length, 1)},
      {"--keep-alive-seconds", Count(&Options::keep_alive_seconds, 1)},
      {"--fault",
       [](const std::string& v, Options* o, std::string* problem) {
         Fault f;
         // Text that is not JSON gives a discarded value instead of an exception, and ParseFault
         // refuses that as not an object.
         if (!ParseFault(Json::parse(v, nullptr, false), &f, problem)) return false;
         o->faults.push_back(std::move(f));
         return true;
       }},
  };
  return *flags;
}

}  // namespace

bool ParseFlags(const std::vector<std::string>& args, CommandLine* out, std::string* problem) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    if (flag == "--help" || flag == "-h") {
      out->help = true;
      return true;
    }
    std::string value;
    const size_t eq = flag.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      // Taken before the resize below cuts it off. Only the first '=' splits, so "--token=a=b"
      // stores "a=b".
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Looked up before the value is fetched, so a lone "--bogus" is reported as unknown and not as
    // lacking a value.
    auto it = Flags().find(flag);
    if (it == Flags().end()) {
      *problem = "unknown flag " + flag;
      return false;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        *problem = "flag " + flag + " needs a value";
        return false;
      }
      // The next word is the value whatever it looks like: "--latency-ms -1" hands "-1" to the
      // setter, which refuses it.
      value = args[++i];
    }
    std::string why;
    if (!it->second(value, &out->options, &why)) {
      *problem = why.empty() ? "bad flag or value: " + flag + " " + value : why;
      return false;
    }
  }
  return true;
}

}  // namespace sandbox

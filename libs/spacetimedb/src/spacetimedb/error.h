// The client's error value: a message and an optional cause, shown as "message: cause".
#pragma once

#include <memory>
#include <string>

#include "spacetimedb/bsatn.h"

namespace spacetimedb {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
};

Error error_with_cause(std::string message, Error cause);
Error error_from(const DecodeError& error);
Error error_from(const EncodeError& error);

// The closing advice of errors that outdated generated bindings usually cause.
std::string with_bindings_hint(std::string text);

// The message followed by each cause: "message: cause: cause of cause".
std::string to_string(const Error& error);

}  // namespace spacetimedb

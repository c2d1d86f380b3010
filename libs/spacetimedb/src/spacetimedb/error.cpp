/*
 * Builds errors, converts codec errors into them and flattens a chain of causes into one line of
 * text.
 */
#include "spacetimedb/error.h"

namespace spacetimedb {

// The cause is moved behind a shared pointer to const, so copies of the resulting error share one
// chain instead of duplicating it.
Error error_with_cause(std::string message, Error cause) {
  return Error{std::move(message), std::make_shared<const Error>(std::move(cause))};
}

Error error_from(const DecodeError& error) { return Error{to_string(error), nullptr}; }
Error error_from(const EncodeError& error) { return Error{to_string(error), nullptr}; }

std::string with_bindings_hint(std::string text) {
  return std::move(text) +
         "\n\nThis is usually caused by client bindings that are older than the module: regenerate them "
         "with `spacetime generate`.";
}

std::string to_string(const Error& error) {
  std::string text = error.message;
  for (const Error* cause = error.cause.get(); cause; cause = cause->cause.get()) text += ": " + cause->message;
  return text;
}

}  // namespace spacetimedb

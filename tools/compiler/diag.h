// Compile errors: every error names the source file and line it is about.
#pragma once
#include <stdexcept>
#include <string>

namespace stc {

struct Diagnostic {
  std::string file;
  int line = 0;
  std::string message;
};

// "file:line: message", the form editors and the tool print.
inline std::string formatDiagnostic(const Diagnostic &d) {
  return d.file + ":" + std::to_string(d.line) + ": " + d.message;
}

// Thrown inside the compiler; the library entry points catch it per method
// or per definition, so one bad method does not hide the errors of others.
struct CompileError : std::runtime_error {
  Diagnostic diag;
  CompileError(std::string file, int line, const std::string &message)
      : std::runtime_error(message), diag{std::move(file), line, message} {}
};

} // namespace stc

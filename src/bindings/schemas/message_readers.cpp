#include "bindings/schemas/message_readers.hpp"

namespace nv::py {

std::string message_reader_doc(const char* summary, const char* argument, const char* type_name, const char* raises) {
  // Concatenated rather than formatted: the file reader's text holds braces of its own.
  std::string doc(summary);
  doc += "\n\nArgs:\n    ";
  doc += argument;
  doc += "\n\nReturns:\n    ";
  doc += type_name;
  doc += ": The message read.\n\nRaises:\n    ";
  doc += raises;
  return doc;
}

}  // namespace nv::py

// The readers a CCSDS message class offers for text and files, `from_kvn`, `from_xml`,
// `from_str_any` and `from_file`: each calls the message's own static reader of that name, and
// their docstrings differ only where a message's reader does.
#pragma once

#include <string>

#include "bindings/core/class.hpp"
#include "bindings/core/convert.hpp"

namespace nv::py {

// What one message's readers say of themselves.
struct MessageReaderDocs {
  const char* xml_summary;   // the first line of `from_xml`
  const char* file_summary;  // the first line of `from_file`
  const char* path;          // its argument's description
};

// "{summary}\n\nArgs:\n    {argument}\n\nReturns:\n    {type}: The message read.\n\nRaises:\n    {raises}"
std::string message_reader_doc(const char* summary, const char* argument, const char* type_name, const char* raises);

inline constexpr const char* MESSAGE_TEXT_ARGUMENT = "text (str): The message.";
inline constexpr const char* MESSAGE_TEXT_RAISES = "ValueError: with the reader's text for the first fault.";
inline constexpr const char* MESSAGE_FILE_RAISES =
    R"(ValueError: "embedded null character in path" for a path holding a NUL character;
        "cannot read message file {path}: " and the reason when the file is missing or unreadable,
        is not a regular file or is not UTF-8; "invalid value {path} for message file: " and
        the sizes when it is larger than 512 MiB; else the reader's text for the first fault.)";

template <class Message>
Class<Message>& add_message_readers(Class<Message>& c, const MessageReaderDocs& docs) {
  const char* name = Bound<Message>::cell().name;
  const std::string path = std::string("path (str): ") + docs.path;
  return c
      .staticmethod(
          "from_kvn", {"text"}, [](std::string text) { return Message::from_kvn(text); },
          message_reader_doc("Reads a KVN message.", MESSAGE_TEXT_ARGUMENT, name, MESSAGE_TEXT_RAISES).c_str())
      .staticmethod(
          "from_xml", {"text"}, [](std::string text) { return Message::from_xml(text); },
          message_reader_doc(docs.xml_summary, MESSAGE_TEXT_ARGUMENT, name, MESSAGE_TEXT_RAISES).c_str())
      .staticmethod(
          "from_str_any", {"text"}, [](std::string text) { return Message::from_str_any(text); },
          message_reader_doc(R"(Reads XML when the text starts with "<" (after white space), else KVN.)",
                             MESSAGE_TEXT_ARGUMENT, name, MESSAGE_TEXT_RAISES)
              .c_str())
      .staticmethod(
          "from_file", {"path"}, [](PathArg path) { return Message::from_file(path.str()); },
          message_reader_doc(docs.file_summary, path.c_str(), name, MESSAGE_FILE_RAISES).c_str());
}

}  // namespace nv::py

/*
 * Binds the orbit message header as a Python class that can be built, read and changed. The
 * constructor moves its converted arguments into a new header, and reads go through member-pointer
 * getters. Each setter goes through `assign`, which converts the Python value first and stores it
 * only on success. Neither path checks what a text says.
 */
#include <optional>
#include <string>
#include <vector>

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/schemas/classes.hpp"
#include "bindings/time/classes.hpp"
#include "schemas/ccsds/ndm.hpp"

namespace nv::py {
namespace {

// The layer's setters report a conversion failure without naming the property; the value is
// converted here so its TypeError names the property.
template <auto Field, class V>
void assign(NDMHeader& header, PyObject* value, const char* name) {
  // Conversion goes into a local first, so a refused value leaves the header's field as it was.
  V converted;
  // The function returns void, so its caller gets no status; returning here is what skips the
  // store.
  if (!FromPy<V>::load(value, converted)) return wrap_argument_error(name);
  header.*Field = std::move(converted);
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::NDMHeader, "NDMHeader", "schemas") {
  using Comments = std::vector<std::string>;
  using Text = std::optional<std::string>;
  // Reading `comments` gives a copy, so appending to that list leaves the header unchanged; a new
  // list has to be assigned. Each setter passes its property name again as a string, which ends up
  // in the TypeError, so the two must match.
  return Class<NDMHeader>(R"(The header of an orbit data message (OEM or OMM).

Every field can be read and replaced; reading returns a copy. The constructor checks the
types of its arguments only: the version, the creation date and the other texts are checked
when a message is read, and written as stored.

Attributes:
    comments (list[str]): The header's COMMENT lines in order.
    message_version (str): The message version as read, for example ``"2.0"``.
    creation_date (ModifiedJulianDate): When the message was created (read in UTC).
    originator (str): Who created the message.
    message_id (str | None): The message identifier, if any.
    classification (str | None): The message classification, if any.)")
      .init({"message_version", "creation_date", "originator", arg_or_none("comments", Comments{}),
             arg("message_id", none), arg("classification", none)},
            [](std::string message_version, const ModifiedJulianDate& creation_date, std::string originator,
               Comments comments, Text message_id, Text classification) {
              // The order here is that of NDMHeader, comments first, not that of the Python
              // arguments, version first. Message_version and originator share a type, as do
              // message_id and classification, so swapping either pair would still compile.
              return NDMHeader{std::move(comments),   std::move(message_version), creation_date,
                               std::move(originator), std::move(message_id),      std::move(classification)};
            })
      .getter<&NDMHeader::comments>("comments", "The header's COMMENT lines in order.")
      .setter("comments", [](NDMHeader& h, PyObject* v) { assign<&NDMHeader::comments, Comments>(h, v, "comments"); })
      .getter<&NDMHeader::message_version>("message_version", "The message version as read, for example ``\"2.0\"``.")
      .setter(
          "message_version",
          [](NDMHeader& h, PyObject* v) { assign<&NDMHeader::message_version, std::string>(h, v, "message_version"); })
      .getter<&NDMHeader::creation_date>("creation_date", "When the message was created (read in UTC).")
      .setter("creation_date",
              [](NDMHeader& h, PyObject* v) {
                // The value type is spelled out because it appears only in the body of `assign`
                // and cannot be deduced.
                assign<&NDMHeader::creation_date, ModifiedJulianDate>(h, v, "creation_date");
              })
      .getter<&NDMHeader::originator>("originator", "Who created the message.")
      .setter("originator",
              [](NDMHeader& h, PyObject* v) { assign<&NDMHeader::originator, std::string>(h, v, "originator"); })
      .getter<&NDMHeader::message_id>("message_id", "The message identifier, if any.")
      .setter("message_id", [](NDMHeader& h, PyObject* v) { assign<&NDMHeader::message_id, Text>(h, v, "message_id"); })
      .getter<&NDMHeader::classification>("classification", "The message classification, if any.")
      .setter("classification",
              [](NDMHeader& h, PyObject* v) { assign<&NDMHeader::classification, Text>(h, v, "classification"); });
}

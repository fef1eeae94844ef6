/*
 * Copies columns received through the Arrow C data interface into FrameColumn storage and reads
 * single cells back as text or numbers. frame_column_type maps a schema's format to a cell kind;
 * append_arrow_chunk checks a chunk's header and hands it to append_plain, or imports a
 * dictionary's values and resolves the indices against them. Each row adds to the stores its kind
 * uses and then passes through push_valid, which keeps the row numbers in step. An error can come
 * after some rows were appended, so a column must not be used after a failed append. The cell
 * readers index by row unchecked, and the required_ and optional_ functions do the checking for
 * them.
 */
#include "ingestion/frame_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "core/format.hpp"

namespace nv {
namespace {

// Every failure of a frame or a row is a fault of the caller's data.
std::unexpected<Error> Unexpected(std::string text) {
  return std::unexpected(Error::invalid_argument(std::move(text)));
}

// Foreign texts (formats, names) quoted in messages: printable ASCII kept, the rest escaped,
// at most 64 bytes read.
std::string quoted(const char* text) {
  if (text == nullptr) return "(none)";
  std::string out;
  // The length is tested before the byte is read, so an unterminated text is not read past 64
  // bytes. An escaped byte takes four characters, so the result can reach 256.
  for (std::size_t i = 0; i < 64 && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// Decodes one sequence at a time: the lead byte gives the number of continuation bytes and the top
// bits, and each continuation byte adds six bits. The bytes e2 82 ac give 0x2, then 0x82, then
// 0x20ac. An empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    // Lead bytes c0 and c1 could only begin an overlong form of an ASCII character. Starting at c2
    // leaves them to the final refusal, so the range check after decoding needs no two-byte case.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // fails here before the loop reads it.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and codes past the end of Unicode, which the byte tests
    // alone let through. For example f4 90 80 80 has well-formed bytes but decodes to 0x110000.
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
      return false;
    i += extra + 1;
  }
  return true;
}

// The key-value metadata of a schema (Arrow's length-prefixed layout): whether the extension
// name is `wanted`. Lengths come from foreign memory, so they are bounded before use.
bool has_extension_name(const char* metadata, std::string_view wanted) {
  if (metadata == nullptr) return false;
  // The texts are packed without padding, so a length can sit at an unaligned address and has to
  // be copied out instead of read through a pointer.
  const auto read_i32 = [](const char* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  constexpr std::int32_t MAX_PAIRS = 256;
  constexpr std::int32_t MAX_TEXT = 4096;
  const std::int32_t pairs = read_i32(metadata);
  if (pairs < 0 || pairs > MAX_PAIRS) return false;
  const char* p = metadata + 4;
  for (std::int32_t k = 0; k < pairs; ++k) {
    const std::int32_t key_length = read_i32(p);
    if (key_length < 0 || key_length > MAX_TEXT) return false;
    const std::string_view key(p + 4, static_cast<std::size_t>(key_length));
    // Steps over the four length bytes and the text. After the 20-byte key ARROW:extension:name
    // the value's length starts 24 bytes further on.
    p += 4 + key_length;
    const std::int32_t value_length = read_i32(p);
    if (value_length < 0 || value_length > MAX_TEXT) return false;
    const std::string_view value(p + 4, static_cast<std::size_t>(value_length));
    p += 4 + value_length;
    if (key == "ARROW:extension:name") return value == wanted;
  }
  return false;
}

// The lower-case letters are the signed integers of 8, 16, 32 and 64 bits, the upper-case ones the
// unsigned.
bool is_index_format(std::string_view f) {
  return f == "c" || f == "s" || f == "i" || f == "l" || f == "C" || f == "S" || f == "I" || f == "L";
}

// The callers drop this error text and report the refused column type with its whole format
// instead.
std::expected<FrameTimeUnit, Error> time_unit(char c) {
  switch (c) {
    case 's':
      return FrameTimeUnit::Second;
    case 'm':
      return FrameTimeUnit::Milli;
    case 'u':
      return FrameTimeUnit::Micro;
    case 'n':
      return FrameTimeUnit::Nano;
    default:
      return Unexpected("unknown time unit");
  }
}

std::string refused(std::string_view kind, const char* format) {
  return fmt::format("unsupported column type {} (format \"{}\")", kind, quoted(format));
}

// Width in bytes of one fixed-width value of a plain (non-dictionary) column.
int value_width(std::string_view f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S") return 2;
  // Times of day in seconds or milliseconds are 32-bit in Arrow, while those in microseconds or
  // nanoseconds are 64-bit and come further down.
  if (f == "i" || f == "I" || f == "f" || f == "tdD" || f == "tts" || f == "ttm") return 4;
  if (f == "l" || f == "L" || f == "g" || f == "tdm") return 8;
  if (f.starts_with("ts") || f.starts_with("tD") || f == "ttu" || f == "ttn") return 8;
  if (f.starts_with("d:") || f == "w:16") return 16;
  // append_plain turns a zero into a refusal. Booleans and strings also end up here, but it reads
  // those layouts before it asks for a width.
  return 0;
}

// Copies the bytes out because a foreign buffer may not be aligned for the type. The narrow value
// is sign-extended on return, so the byte 0xff with width 1 gives -1. A width other than 1, 2 or 4
// reads eight bytes.
std::int64_t read_signed(const unsigned char* p, int width) {
  switch (width) {
    case 1:
      return static_cast<std::int8_t>(p[0]);
    case 2: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// The same reading with zero extension, so the byte 0xff gives 255 and 64-bit values above the
// signed range keep their value.
std::uint64_t read_unsigned(const unsigned char* p, int width) {
  switch (width) {
    case 1:
      return p[0];
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// The exact decimal text of a 128-bit unscaled value at `scale`, and its nearest double.
std::pair<std::string, double> decimal_value(const unsigned char* p, int scale) {
  unsigned __int128 magnitude;
  std::memcpy(&magnitude, p, 16);
  // The value is in two's complement: the top bit is the sign, and inverting and adding one gives
  // the magnitude. Doing this unsigned also works for the most negative value, whose magnitude of
  // 2^127 has no signed counterpart.
  const bool negative = (magnitude >> 127) != 0;
  if (negative) magnitude = ~magnitude + 1;
  std::string digits;
  // Testing at the end of the loop gives a zero value its one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string text;
  if (scale > 0) {
    // Pads with zeros so that a digit stands before the point. The value 5 at scale 3 gets 3 - 1 +
    // 1 = 3 zeros, becomes 0005 and is split into 0.005.
    if (digits.size() <= static_cast<std::size_t>(scale))
      digits.insert(0, static_cast<std::size_t>(scale) - digits.size() + 1, '0');
    text = digits.substr(0, digits.size() - static_cast<std::size_t>(scale)) + "." +
           digits.substr(digits.size() - static_cast<std::size_t>(scale));
  } else {
    // A negative scale appends zeros, so 12 at scale -2 reads 1200. A zero value would read 000,
    // which the next line folds into a single 0.
    text = digits + std::string(static_cast<std::size_t>(-scale), '0');
    if (text.find_first_not_of('0') == std::string::npos) text = "0";
  }
  if (negative) text.insert(0, "-");
  // strtod rounds to nearest, so the double is the decimal's nearest.
  return {text, std::strtod(text.c_str(), nullptr)};
}

std::string uuid_text(const unsigned char* p) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", p[i]);
  }
  return out;
}

// `valid` stays empty until the first null, then holds one entry per row.
void push_valid(FrameColumn& column, bool valid) {
  // length still counts only the earlier rows here. When the third row is the first null, two ones
  // are filled in for the rows before it and a zero is added, and from then on each row adds its
  // own entry.
  if (!valid && column.valid.empty()) {
    column.valid.assign(column.length, 1);
    column.valid.push_back(0);
  } else if (!column.valid.empty()) {
    column.valid.push_back(valid ? 1 : 0);
  }
  ++column.length;
}

// Null rows push an empty text too. That repeats the last offset and keeps the offsets in step
// with the row numbers.
void push_text(FrameColumn& column, std::string_view text) {
  column.bytes.append(text);
  column.offsets.push_back(column.bytes.size());
}

// Copies row `row` of `from` (same kind) onto the end of `to`.
void push_row_of(FrameColumn& to, const FrameColumn& from, std::size_t row, bool valid) {
  switch (to.kind) {
    case CellKind::Null:
      break;
    case CellKind::UInt:
      to.uints.push_back(valid ? from.uints[row] : 0);
      break;
    case CellKind::Float:
      to.floats.push_back(valid ? from.floats[row] : 0.0);
      break;
    case CellKind::Decimal:
      to.floats.push_back(valid ? from.floats[row] : 0.0);
      push_text(to, valid ? from.text(row) : std::string_view());
      break;
    case CellKind::Text:
      push_text(to, valid ? from.text(row) : std::string_view());
      break;
    // Booleans, signed integers, dates and the time kinds share the ints store. A null row stores
    // a zero there, so a row number can index the store directly.
    default:
      to.ints.push_back(valid ? from.ints[row] : 0);
      break;
  }
  push_valid(to, valid);
}

struct Chunk {
  const ArrowArray& array;
  std::int64_t first;  // physical index of logical row 0 (parent and own offsets)
  std::int64_t rows;
  const unsigned char* validity;  // null when every row is valid
};

bool chunk_valid(const Chunk& c, std::int64_t i) {
  if (c.validity == nullptr) return true;
  const std::int64_t bit = c.first + i;
  // Arrow numbers the bits of a bitmap from the lowest of each byte, and a set bit means valid.
  // Physical row 10 is bit 2 of byte 1.
  return ((c.validity[bit >> 3] >> (bit & 7)) & 1) != 0;
}

const unsigned char* buffer(const ArrowArray& a, std::int64_t i) {
  return static_cast<const unsigned char*>(a.buffers[i]);
}

// Picks the reading by layout: nulls, bit-packed booleans, strings with offsets, string views, and
// then fixed-width values. Apart from the data buffers of string views, an Arrow array carries no
// buffer lengths, so the producer must have sized the buffers for the chunk's offset plus its
// rows.
std::expected<void, Error> append_plain(FrameColumn& column, const ArrowSchema& schema, const FrameColumnType& type,
                                        const Chunk& c) {
  const std::string_view f = schema.format;
  const ArrowArray& a = c.array;
  if (type.kind == CellKind::Null) {
    for (std::int64_t i = 0; i < c.rows; ++i) push_valid(column, false);
    return {};
  }
  if (type.kind == CellKind::Bool) {
    if (a.n_buffers != 2) return Unexpected(fmt::format("expected 2 buffers, got {}", a.n_buffers));
    const unsigned char* bits = buffer(a, 1);
    if (bits == nullptr && c.rows > 0) return Unexpected("missing data buffer");
    for (std::int64_t i = 0; i < c.rows; ++i) {
      const std::int64_t bit = c.first + i;
      const bool valid = chunk_valid(c, i);
      column.ints.push_back(valid ? (bits[bit >> 3] >> (bit & 7)) & 1 : 0);
      push_valid(column, valid);
    }
    return {};
  }
  if (f == "u" || f == "U") {
    if (a.n_buffers != 3) return Unexpected(fmt::format("expected 3 buffers, got {}", a.n_buffers));
    const unsigned char* offsets = buffer(a, 1);
    const auto* data = reinterpret_cast<const char*>(buffer(a, 2));
    if (offsets == nullptr && c.rows > 0) return Unexpected("missing offsets buffer");
    const int width = f == "u" ? 4 : 8;
    // Row i runs from offset i to offset i + 1, so n rows need n + 1 offsets. Offsets 0, 3, 3, 7
    // describe three rows: bytes 0 to 3, an empty text, and bytes 3 to 7.
    const auto offset_at = [&](std::int64_t k) { return read_signed(offsets + (c.first + k) * width, width); };
    // Testing the first offset is enough, because the loop refuses an offset below the one before
    // it and so no later one can be negative.
    if (c.rows > 0 && offset_at(0) < 0) return Unexpected("negative string offset");
    for (std::int64_t i = 0; i < c.rows; ++i) {
      const std::int64_t begin = offset_at(i);
      const std::int64_t end = offset_at(i + 1);
      if (end < begin) return Unexpected(fmt::format("string offsets decrease at row {}", i));
      // The bound is tested before the copy, against all text the column holds so far. The bytes
      // under a null row count in this test although they are not stored.
      if (static_cast<std::uint64_t>(end - begin) + column.bytes.size() > MAX_FRAME_TEXT_BYTES)
        return Unexpected("text longer than the import bound");
      if (end > begin && data == nullptr) return Unexpected("missing string data buffer");
      const bool valid = chunk_valid(c, i);
      const std::string_view text =
          valid ? std::string_view(data + begin, static_cast<std::size_t>(end - begin)) : std::string_view();
      if (valid && !valid_utf8(text)) return Unexpected(fmt::format("invalid UTF-8 at row {}", i));
      push_text(column, text);
      push_valid(column, valid);
    }
    return {};
  }
  if (f == "vu") {
    if (a.n_buffers < 3) return Unexpected(fmt::format("expected at least 3 buffers, got {}", a.n_buffers));
    // The buffers are the validity bitmap, the views, the data buffers and last the sizes of those
    // data buffers, so five buffers mean two data buffers.
    const std::int64_t data_buffers = a.n_buffers - 3;
    const unsigned char* views = buffer(a, 1);
    const auto* sizes = reinterpret_cast<const std::int64_t*>(buffer(a, a.n_buffers - 1));
    if (views == nullptr && c.rows > 0) return Unexpected("missing views buffer");
    if (sizes == nullptr && data_buffers > 0) return Unexpected("missing buffer sizes");
    for (std::int64_t i = 0; i < c.rows; ++i) {
      const bool valid = chunk_valid(c, i);
      std::string_view text;
      // Arrow leaves the view of a null row undefined, so it is not read and the row gets an empty
      // text.
      if (valid) {
        const unsigned char* view = views + (c.first + i) * 16;
        const auto length = static_cast<std::int32_t>(read_signed(view, 4));
        if (length < 0) return Unexpected(fmt::format("negative view length at row {}", i));
        // A view takes 16 bytes. Up to 12 bytes of text sit directly after the length; a longer
        // text has a 4-byte prefix there instead, followed by the buffer index and the offset.
        if (length <= 12) {
          text = std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length));
        } else {
          const auto index = static_cast<std::int32_t>(read_signed(view + 8, 4));
          const auto offset = static_cast<std::int32_t>(read_signed(view + 12, 4));
          if (index < 0 || index >= data_buffers)
            return Unexpected(fmt::format("view at row {} names data buffer {} of {}", i, index, data_buffers));
          // The sum is made in 64 bits, because an offset and a length near the 32-bit maximum
          // would overflow a 32-bit sum.
          if (offset < 0 || std::int64_t{offset} + length > sizes[index])
            return Unexpected(fmt::format("view at row {} reaches beyond its data buffer", i));
          const auto* data = reinterpret_cast<const char*>(buffer(a, 2 + index));
          if (data == nullptr) return Unexpected("missing view data buffer");
          text = std::string_view(data + offset, static_cast<std::size_t>(length));
        }
        if (!valid_utf8(text)) return Unexpected(fmt::format("invalid UTF-8 at row {}", i));
      }
      if (text.size() + column.bytes.size() > MAX_FRAME_TEXT_BYTES)
        return Unexpected("text longer than the import bound");
      push_text(column, text);
      push_valid(column, valid);
    }
    return {};
  }
  const int width = value_width(f);
  if (width == 0) return Unexpected(refused("of this format", schema.format));
  if (a.n_buffers != 2) return Unexpected(fmt::format("expected 2 buffers, got {}", a.n_buffers));
  const unsigned char* values = buffer(a, 1);
  if (values == nullptr && c.rows > 0) return Unexpected("missing data buffer");
  for (std::int64_t i = 0; i < c.rows; ++i) {
    const bool valid = chunk_valid(c, i);
    const unsigned char* p = values + (c.first + i) * width;
    switch (type.kind) {
      case CellKind::UInt:
        column.uints.push_back(valid ? read_unsigned(p, width) : 0);
        break;
      case CellKind::Float:
        if (!valid) {
          column.floats.push_back(0.0);
        } else if (width == 4) {
          float v;
          std::memcpy(&v, p, 4);
          // Widening to double is exact. The column's float32 mark records that the value came
          // from a narrower type, which column_limit needs later.
          column.floats.push_back(v);
        } else {
          double v;
          std::memcpy(&v, p, 8);
          column.floats.push_back(v);
        }
        break;
      case CellKind::Decimal: {
        if (valid) {
          auto [text, value] = decimal_value(p, type.decimal_scale);
          column.floats.push_back(value);
          push_text(column, text);
        } else {
          column.floats.push_back(0.0);
          push_text(column, {});
        }
        break;
      }
      case CellKind::Text:  // 16-byte UUIDs
        push_text(column, valid ? uuid_text(p) : std::string());
        break;
      case CellKind::Date: {
        std::int64_t v = valid ? read_signed(p, width) : 0;
        // Day counts of millisecond dates, floored so that instants before 1970 land on their day.
        if (width == 8) v = v >= 0 ? v / 86'400'000 : -((-v + 86'399'999) / 86'400'000);
        column.ints.push_back(v);
        break;
      }
      default:
        // Integers, datetimes, durations and times of day are stored as raw counts; the column's
        // unit says what one count is worth.
        column.ints.push_back(valid ? read_signed(p, width) : 0);
        break;
    }
    push_valid(column, valid);
  }
  return {};
}

}  // namespace

// A dictionary column gets the type of its values, so callers see the same kind whether or not the
// producer encoded it. The recursion goes one level deep, since a nested dictionary is refused
// first.
std::expected<FrameColumnType, Error> frame_column_type(const ArrowSchema& schema) {
  if (schema.format == nullptr) return Unexpected("the column has no format");
  const std::string_view f = schema.format;
  if (schema.dictionary != nullptr) {
    if (!is_index_format(f)) return Unexpected(refused("dictionary with non-integer indices", schema.format));
    if (schema.dictionary->dictionary != nullptr) return Unexpected("nested dictionaries are not supported");
    return frame_column_type(*schema.dictionary);
  }
  FrameColumnType t;
  if (f == "n") {
    t.kind = CellKind::Null;
  } else if (f == "b") {
    t.kind = CellKind::Bool;
  } else if (f == "c" || f == "s" || f == "i" || f == "l") {
    t.kind = CellKind::Int;
  } else if (f == "C" || f == "S" || f == "I" || f == "L") {
    t.kind = CellKind::UInt;
  } else if (f == "f" || f == "g") {
    t.kind = CellKind::Float;
    t.float32 = f == "f";
  } else if (f == "u" || f == "U" || f == "vu") {
    t.kind = CellKind::Text;
  } else if (f == "tdD" || f == "tdm") {
    t.kind = CellKind::Date;
  } else if (f.size() == 3 && f.starts_with("tt")) {
    auto unit = time_unit(f[2]);
    if (!unit) return Unexpected(refused("time", schema.format));
    t.kind = CellKind::Time;
    t.unit = *unit;
  } else if (f.size() == 3 && f.starts_with("tD")) {
    auto unit = time_unit(f[2]);
    if (!unit) return Unexpected(refused("duration", schema.format));
    t.kind = CellKind::Duration;
    t.unit = *unit;
  } else if (f.size() >= 4 && f.starts_with("ts") && f[3] == ':') {
    // The time zone after the colon is not kept, so "tsu:UTC" and "tsu:" give the same type.
    auto unit = time_unit(f[2]);
    if (!unit) return Unexpected(refused("timestamp", schema.format));
    t.kind = CellKind::Datetime;
    t.unit = *unit;
  } else if (f.starts_with("d:")) {
    int precision = 0, scale = 0, bits = 128;
    const char* p = f.data() + 2;
    const char* end = f.data() + f.size();
    // Reads precision, scale and an optional bit width, so "d:10,2" keeps the default width of 128
    // and "d:10,2,128" states it. A format that ends after the precision is refused.
    auto r = std::from_chars(p, end, precision);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return Unexpected(refused("decimal", schema.format));
    r = std::from_chars(r.ptr + 1, end, scale);
    if (r.ec != std::errc()) return Unexpected(refused("decimal", schema.format));
    if (r.ptr != end) {
      if (*r.ptr != ',') return Unexpected(refused("decimal", schema.format));
      r = std::from_chars(r.ptr + 1, end, bits);
      if (r.ec != std::errc() || r.ptr != end) return Unexpected(refused("decimal", schema.format));
    }
    if (bits != 128) return Unexpected(refused(fmt::format("{}-bit decimal", bits), schema.format));
    // A signed 128-bit value can hold every number of 38 digits. The scale decides how many zeros
    // decimal_value may insert, so its range also limits the length of the texts.
    if (precision < 1 || precision > 38 || scale < -38 || scale > 76)
      return Unexpected(refused("decimal", schema.format));
    t.kind = CellKind::Decimal;
    t.decimal_scale = scale;
  } else if (f == "w:16" && has_extension_name(schema.metadata, "arrow.uuid")) {
    // This branch has to come before the general fixed-size test, where a 16-byte column without
    // the UUID extension name is refused as binary.
    t.kind = CellKind::Text;
    t.uuid = true;
  } else if (f == "z" || f == "Z" || f == "vz") {
    return Unexpected(refused("binary", schema.format));
  } else if (f.starts_with("w:")) {
    return Unexpected(refused("fixed-size binary", schema.format));
  } else if (f == "+l" || f == "+L" || f == "+vl" || f == "+vL" || f.starts_with("+w:")) {
    return Unexpected(refused("list", schema.format));
  } else if (f == "+s") {
    return Unexpected(refused("struct", schema.format));
  } else if (f == "+m") {
    return Unexpected(refused("map", schema.format));
  } else if (f.starts_with("+u")) {
    return Unexpected(refused("union", schema.format));
  } else if (f.starts_with("ti")) {
    return Unexpected(refused("interval", schema.format));
  } else if (f == "+r") {
    return Unexpected(refused("run-end encoded", schema.format));
  } else {
    return Unexpected(refused("unknown", schema.format));
  }
  if (schema.n_children != 0) return Unexpected("a plain column has children");
  return t;
}

// Checks everything in the chunk's header before a buffer is read, then appends `rows` rows
// starting at the parent's offset. `type` must be what frame_column_type gave for the same schema,
// because the value reading relies on the two agreeing.
std::expected<void, Error> append_arrow_chunk(FrameColumn& column, const ArrowSchema& schema,
                                              const FrameColumnType& type, const ArrowArray& array,
                                              std::int64_t parent_offset, std::int64_t rows) {
  if (array.release == nullptr) return Unexpected("the chunk was already released");
  if (array.length < 0 || array.offset < 0 || parent_offset < 0 || rows < 0)
    return Unexpected("negative length or offset");
  // Each number is bounded on its own before two of them are added, so the sums below work on
  // bounded values only.
  if (array.length > MAX_FRAME_ROWS || array.offset > MAX_FRAME_ROWS || parent_offset > MAX_FRAME_ROWS ||
      rows > MAX_FRAME_ROWS)
    return Unexpected(fmt::format("more than {} rows", MAX_FRAME_ROWS));
  // An array's length does not include its own offset, so only the parent's offset counts here. A
  // length of 10 with a parent offset of 4 leaves at most 6 rows.
  if (parent_offset + rows > array.length)
    return Unexpected(fmt::format("the column holds {} rows where {} are needed", array.length, parent_offset + rows));
  if (static_cast<std::int64_t>(column.length) + rows > MAX_FRAME_ROWS)
    return Unexpected(fmt::format("more than {} rows", MAX_FRAME_ROWS));
  // A null count of -1 means that the producer did not count the nulls.
  if (array.null_count < -1 || array.null_count > array.length) return Unexpected("impossible null count");
  if (array.n_buffers < 0 || array.n_buffers > 1'000'000 || (array.n_buffers > 0 && array.buffers == nullptr))
    return Unexpected("impossible buffer list");
  if (array.n_children != 0) return Unexpected(fmt::format("expected no children, got {}", array.n_children));
  if ((schema.dictionary != nullptr) != (array.dictionary != nullptr))
    return Unexpected("dictionary of the schema and of the data disagree");
  // The null type has no buffers of its own; producers differ on whether they still hand over
  // the (unused, absent) validity slot, so zero or one buffer reads as a column of nulls.
  if (type.kind == CellKind::Null && array.n_buffers > 1)
    return Unexpected(fmt::format("expected 0 or 1 buffers, got {}", array.n_buffers));

  const unsigned char* validity = nullptr;
  // A count of 0 lets the bitmap go unread. With a count of -1 it is read if present, and its
  // absence means that every row is valid; only a positive count without a bitmap is a
  // contradiction.
  if (type.kind != CellKind::Null && array.n_buffers > 0 && array.null_count != 0) validity = buffer(array, 0);
  if (type.kind != CellKind::Null && validity == nullptr && array.null_count > 0)
    return Unexpected("null count without a validity bitmap");
  const Chunk chunk{array, array.offset + parent_offset, rows, validity};

  if (schema.dictionary == nullptr) {
    // The first rows fix the column's kind and unit. After an empty chunk the length is still 0,
    // so the next chunk sets them again.
    if (column.length == 0) {
      column.kind = type.kind;
      column.unit = type.unit;
      column.float32 = type.float32;
      column.decimal_scale = type.decimal_scale;
    }
    return append_plain(column, schema, type, chunk);
  }
  // Dictionary-encoded: the values are imported once, then each index is checked and resolved.
  FrameColumn values;
  values.kind = type.kind;
  values.unit = type.unit;
  const ArrowArray& dictionary = *array.dictionary;
  // The whole dictionary is read from its own row 0, because the parent's offset selects indices
  // and not values. `type` already describes the values, and they land in a temporary column whose
  // kind matches the target's, as push_row_of requires.
  if (auto imported = append_arrow_chunk(values, *schema.dictionary, type, dictionary, 0, dictionary.length); !imported)
    return std::unexpected(imported.error().prefixed("dictionary: "));
  if (array.n_buffers != 2) return Unexpected(fmt::format("expected 2 buffers, got {}", array.n_buffers));
  const unsigned char* indices = buffer(array, 1);
  if (indices == nullptr && rows > 0) return Unexpected("missing index buffer");
  const std::string_view f = schema.format;
  const int width = value_width(f);
  const bool is_signed = f == "c" || f == "s" || f == "i" || f == "l";
  if (column.length == 0) {
    column.kind = type.kind;
    column.unit = type.unit;
    column.float32 = type.float32;
    column.decimal_scale = type.decimal_scale;
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    bool valid = chunk_valid(chunk, i);
    std::size_t index = 0;
    // Indices 1, 0, null over the values a, b give b, a, null. An index under a null row is not
    // checked, since its contents carry no meaning.
    if (valid) {
      const unsigned char* p = indices + (chunk.first + i) * width;
      if (is_signed) {
        const std::int64_t v = read_signed(p, width);
        // The sign is tested before the cast, because a negative index would turn into a huge
        // unsigned number and the message should show it as given.
        if (v < 0 || static_cast<std::uint64_t>(v) >= values.length)
          return Unexpected(fmt::format("dictionary index {} out of range for {} values", v, values.length));
        index = static_cast<std::size_t>(v);
      } else {
        const std::uint64_t v = read_unsigned(p, width);
        if (v >= values.length)
          return Unexpected(fmt::format("dictionary index {} out of range for {} values", v, values.length));
        index = static_cast<std::size_t>(v);
      }
      // A row is also null when its index points at a null entry of the dictionary.
      valid = !values.is_null(index);
    }
    push_row_of(column, values, index, valid);
  }
  return {};
}

// Searches the columns that were read, then the refused ones, whose entries hold the name, a
// newline and the reason. A refused column thus causes an error only when it is asked for. A null
// result without an error means that no column has the name; otherwise the pointer leads into this
// table and lasts only as long as its columns stay in place.
std::expected<const FrameColumn*, Error> FrameTable::find(std::string_view name) const {
  const FrameColumn* found = nullptr;
  int seen = 0;
  for (const FrameColumn& column : columns) {
    if (column.name != name) continue;
    ++seen;
    found = &column;
  }
  for (const std::string& entry : refused) {
    const std::size_t cut = entry.find('\n');
    if (std::string_view(entry).substr(0, cut) != name) continue;
    // The reason is reported when the refusal is the first match. If a column of that name was
    // read as well, the search goes on and the repeated name becomes the error.
    if (++seen == 1) return Unexpected(fmt::format("failed to read column {}: {}", name, entry.substr(cut + 1)));
  }
  if (seen > 1) return Unexpected(fmt::format("failed to read column {}: the name is repeated in the frame", name));
  return found;
}

// Has to pass before cell_display_text or cell_number is called, as both index the stores with the
// row as given.
std::expected<void, Error> check_cell(const FrameColumn& column, std::size_t row) {
  if (row < column.length) return {};
  return Unexpected(fmt::format("failed to read column {}: index {} is out of bounds for a column of length {}",
                                column.name, row, column.length));
}

namespace {

// Proleptic Gregorian calendar date of a day count since 1970-01-01.
std::string civil_date(std::int64_t days) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of a counted year. Day 0 of
  // 1970 becomes 719468, which is era 4 and day 135080 of that era, then year 369 and day 306 of
  // it, and comes out as 1970-01-01.
  days += 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 from a negative count makes the
  // division round down, so the day of the era is never negative.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, so 10 and 11 are January and February. These two belong to
  // the next calendar year, which is why the year is raised by one for them below.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

const char* unit_suffix(FrameTimeUnit unit) {
  switch (unit) {
    case FrameTimeUnit::Second:
      return "s";
    case FrameTimeUnit::Milli:
      return "ms";
    case FrameTimeUnit::Micro:
      return "us";
    default:
      return "ns";
  }
}

std::int64_t per_second(FrameTimeUnit unit) {
  switch (unit) {
    case FrameTimeUnit::Second:
      return 1;
    case FrameTimeUnit::Milli:
      return 1'000;
    case FrameTimeUnit::Micro:
      return 1'000'000;
    default:
      return 1'000'000'000;
  }
}

std::string datetime_text(std::int64_t count, FrameTimeUnit unit) {
  const std::int64_t scale = per_second(unit);
  std::int64_t seconds = count / scale;
  std::int64_t fraction = count % scale;
  // Division rounds toward zero, so counts before 1970 leave a negative remainder that has to
  // borrow from the next larger unit. A count of -1 ms becomes second -1 with fraction 999, then
  // day -1 with 86399 s, and prints as 1969-12-31 23:59:59.999.
  if (fraction < 0) {
    fraction += scale;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  std::string out = fmt::format("{} {:02}:{:02}:{:02}", civil_date(days), in_day / 3600, in_day / 60 % 60, in_day % 60);
  // The fraction is printed at the full width of the unit even when it is zero, so a whole second
  // in milliseconds ends in .000.
  if (scale > 1) {
    const int digits = unit == FrameTimeUnit::Milli ? 3 : unit == FrameTimeUnit::Micro ? 6 : 9;
    out += fmt::format(".{:0{}}", fraction, digits);
  }
  return out;
}

}  // namespace

// Does not look at the null marks: except in a column of the null type, a null row would print its
// placeholder, such as 0 or an empty text. Callers have to ask is_null first.
std::string cell_display_text(const FrameColumn& column, std::size_t row) {
  switch (column.kind) {
    case CellKind::Null:
      return "null";
    case CellKind::Bool:
      return column.ints[row] != 0 ? "true" : "false";
    case CellKind::Int:
      return std::to_string(column.ints[row]);
    case CellKind::UInt:
      return std::to_string(column.uints[row]);
    case CellKind::Float:
      return format_display(column.floats[row]);
    case CellKind::Decimal:
    case CellKind::Text:
      return std::string(column.text(row));
    case CellKind::Date:
      return civil_date(column.ints[row]);
    case CellKind::Datetime:
      return datetime_text(column.ints[row], column.unit);
    case CellKind::Duration:
    case CellKind::Time:
      // These print as the raw count with its unit, so 1500 in milliseconds reads 1500ms.
      return fmt::format("{}{}", column.ints[row], unit_suffix(column.unit));
  }
  return {};
}

// The whole text must be a number: from_chars skips no leading blanks, and leftover characters
// such as those in "12 m" give nothing. The reading does not depend on the locale.
std::optional<double> number_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  // from_chars takes a minus but no plus sign.
  if (body.front() == '+') {
    body.remove_prefix(1);
    // Without this test "+-5" would be read as -5 once the plus is removed.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double value = 0.0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Magnitudes beyond the double range read as infinity or zero, as the float syntax says.
    const bool negative = body.front() == '-';
    const bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                      body.find('-', body.find_first_of("eE")) != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

// Dates and times give their stored count, a day number for dates and the column's unit for the
// others. Integers beyond 2^53 may be rounded to a nearby double. Only a column of the null type
// or a text that is not a number gives nothing; a null cell of another kind gives its placeholder,
// so callers test for null first.
std::optional<double> cell_number(const FrameColumn& column, std::size_t row) {
  switch (column.kind) {
    case CellKind::Null:
      return std::nullopt;
    case CellKind::Bool:
    case CellKind::Int:
    case CellKind::Date:
    case CellKind::Datetime:
    case CellKind::Duration:
    case CellKind::Time:
      return static_cast<double>(column.ints[row]);
    case CellKind::UInt:
      return static_cast<double>(column.uints[row]);
    case CellKind::Float:
    case CellKind::Decimal:
      return column.floats[row];
    case CellKind::Text:
      return number_from_text(column.text(row));
  }
  return std::nullopt;
}

std::expected<std::string, Error> required_text(const FrameColumn& column, std::size_t row) {
  if (auto in = check_cell(column, row); !in) return std::unexpected(in.error());
  if (column.is_null(row)) return Unexpected(column.name + " must not be null");
  return cell_display_text(column, row);
}

// A missing column and a null cell both give an absent text, but a row beyond the end of an
// existing column is still an error.
std::expected<std::optional<std::string>, Error> optional_text(const FrameColumn* column, std::size_t row) {
  if (column == nullptr) return std::optional<std::string>();
  if (auto in = check_cell(*column, row); !in) return std::unexpected(in.error());
  if (column->is_null(row)) return std::optional<std::string>();
  return cell_display_text(*column, row);
}

// Text cells are accepted when they parse, so "12.5" gives 12.5 while "abc" fails as not numeric.
std::expected<double, Error> required_number(const FrameColumn& column, std::size_t row) {
  if (auto in = check_cell(column, row); !in) return std::unexpected(in.error());
  if (column.is_null(row)) return Unexpected(column.name + " must not be null");
  auto value = cell_number(column, row);
  if (!value) return Unexpected(column.name + " must be numeric");
  return *value;
}

std::expected<std::optional<double>, Error> optional_number(const FrameColumn* column, std::size_t row) {
  if (column == nullptr) return std::optional<double>();
  if (auto in = check_cell(*column, row); !in) return std::unexpected(in.error());
  if (column->is_null(row)) return std::optional<double>();
  auto value = cell_number(*column, row);
  // A text that is not a number is reported as an error and not treated as absent, so bad data
  // cannot pass for a null.
  if (!value) return Unexpected(column->name + " must be numeric or null");
  return value;
}

// Raises an upper bound to what it becomes when stored in the column's own type, so that a cell
// holding exactly the bound does not exceed it. As a 32-bit float 0.1 reads back as about
// 0.1000000015, and that becomes the bound. Where the rounding goes down, the maximum keeps the
// given limit.
double column_limit(const FrameColumn* column, double limit) {
  if (column == nullptr) return limit;
  if (column->kind == CellKind::Float && column->float32)
    return std::max(limit, static_cast<double>(static_cast<float>(limit)));
  // Applies only when one step of the scale is at most a hundredth of the limit, so a coarse scale
  // cannot move the bound far. For 3.14159 at scale 3 the step 0.001 passes and the bound becomes
  // 3.142; for 0.6 at scale 0 the step 1 does not, and 0.6 stays instead of becoming 1.
  if (column->kind == CellKind::Decimal && std::pow(10.0, -column->decimal_scale) <= limit / 100.0) {
    // The bound's decimal text at the column's scale read as a cell of that column is read.
    const std::string rounded = fmt::format("{:.{}f}", limit, column->decimal_scale);
    return std::max(limit, std::strtod(rounded.c_str(), nullptr));
  }
  return limit;
}

// An absent column is an error only when it is required; otherwise the caller gets a null pointer,
// which optional_text, optional_number and column_limit accept. A refused or repeated name fails
// in both cases.
std::expected<const FrameColumn*, Error> column_lookup(const FrameTable& table, std::string_view name, bool required) {
  auto found = table.find(name);
  if (!found) return found;
  if (*found == nullptr && required) return Unexpected(fmt::format("missing required QRL PostgreSQL column {}", name));
  return found;
}

}  // namespace nv

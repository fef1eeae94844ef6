// JSON number texts and the vector record's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "elements/reference_frame_json.hpp"
#include "frames/cartesian_vector.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

using nv::CartesianVector;

namespace {

// Pins the exact JSON text of numbers, strings, vectors and reference frames, and the errors for
// input that does not fit. Values are written by appending to a string, and many are read back by
// two routes, the streaming Reader over text and a parsed nlohmann tree. The two routes are
// checked side by side because they are separate readers; they agree on vectors in the accepted
// forms but differ for frames given as a number.
std::string number_text(double v) {
  std::string out;
  nv::json::append_number(out, v);
  return out;
}

// Goes through read_document, which also checks what follows the value, so trailing text is an
// error here.
nv::json::Result<CartesianVector> read_vector(std::string_view text) {
  return nv::json::read_document(text, [](nv::json::Reader& r) { return CartesianVector::read_json(r); });
}

std::string write_vector(const CartesianVector& v) {
  std::string out;
  v.write_json(out);
  return out;
}

}  // namespace

TEST(JsonNumbers, ShortestRoundTripLayout) {
  // The rows bracket the change of layout: 1e-5 and 1e15 are written out in full, 1e-7 and 1e16
  // with an exponent. Whole numbers in plain layout keep a \".0\", so they still read as floating
  // point.
  const std::pair<double, std::string_view> table[] = {
      {7000.0, "7000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-7, "1e-7"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {7.2921158553e-5, "0.000072921158553"},
  };
  for (auto [value, text] : table) {
    EXPECT_EQ(number_text(value), text) << value;
    // 0.0 and -0.0 compare equal, so parsing back could not show a lost sign; the text comparison
    // above covers it.
    if (value != 0.0) {
      EXPECT_EQ(nlohmann::json::parse(number_text(value)).get<double>(), value) << text;
    }
  }
}

TEST(JsonNumbers, NonFiniteValuesAreWrittenAsReadableStrings) {
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "\"NaN\"");
  EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "\"inf\"");
  EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "\"-inf\"");
}

TEST(JsonStrings, StandardEscapes) {
  std::string out;
  nv::json::append_string(out, "a\"b\\c\n\x01é");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001é\"");
}

TEST(CartesianVectorJson, WritesAndReadsBack) {
  const CartesianVector v{7000.0, -0.5, 1e-7};
  EXPECT_EQ(write_vector(v), R"({"inner":[7000.0,-0.5,1e-7]})");
  auto back = read_vector(write_vector(v));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, v);
  auto tree = CartesianVector::read_value(nlohmann::json::parse(write_vector(v)));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, v);
}

TEST(CartesianVectorJson, NonFiniteComponentsRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  const CartesianVector v{std::nan(""), inf, -inf};
  const std::string text = write_vector(v);
  EXPECT_EQ(text, R"({"inner":["NaN","inf","-inf"]})");
  // Both routes must turn the three strings back into numbers. Components are checked one by one
  // because NaN is unequal to itself, so comparing whole vectors would fail.
  for (auto back : {read_vector(text), CartesianVector::read_value(nlohmann::json::parse(text))}) {
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(std::isnan(back->x));
    EXPECT_EQ(back->y, inf);
    EXPECT_EQ(back->z, -inf);
  }
}

TEST(CartesianVectorJson, AcceptedForms) {
  // Integers are accepted as components, unknown fields are skipped even when nested, and the
  // struct may be an array of its single field, hence the double brackets in the last row.
  const std::pair<std::string_view, CartesianVector> table[] = {
      {R"({"inner":[1,2,3]})", {1.0, 2.0, 3.0}},
      {R"( { "note" : {"a":[1,{"b":null}]}, "inner" : [ 1.5 , -2e3 , 0 ] , "x":"y"} )", {1.5, -2000.0, 0.0}},
      {R"([[4,5,6]])", {4.0, 5.0, 6.0}},
  };
  for (auto [text, expected] : table) {
    auto v = read_vector(text);
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    EXPECT_EQ(*v, expected) << text;
    auto tree = CartesianVector::read_value(nlohmann::json::parse(text));
    ASSERT_TRUE(tree) << text << ": " << tree.error().to_string();
    EXPECT_EQ(*tree, expected) << text;
  }
}

TEST(CartesianVectorJson, RejectedForms) {
  // The spelling of non-finite strings is exact: \"NaN\" is read, \"nan\" is refused. A repeated
  // field is an error even if both values agree.
  const std::pair<std::string_view, std::string_view> table[] = {
      {R"({"inner":[1,2]})", "invalid length 2, expected a matrix array"},
      {R"({"inner":[1,2,3,4]})", "invalid length 4, expected a matrix array"},
      {R"({"inner":[1,null,3]})", "invalid type: null, expected f64"},
      {R"({"inner":[1,"nan",3]})", "invalid type: string \"nan\", expected f64"},
      {R"({"inner":[1,2,3],"inner":[1,2,3]})", "duplicate field `inner`"},
      {R"({"other":1})", "missing field `inner`"},
      {R"([])", "invalid length 0, expected struct CartesianVector with 1 element"},
      {R"(5)", "invalid type: integer `5`, expected struct CartesianVector"},
      {R"("x")", "invalid type: string \"x\", expected struct CartesianVector"},
      {R"({"inner":[1,2,3]} x)", "trailing characters"},
  };
  for (auto [text, message] : table) {
    auto v = read_vector(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, message) << text;
    EXPECT_GE(v.error().line, 1u);
    EXPECT_NE(v.error().to_string().find(" at line 1 column "), std::string::npos);
  }
}

TEST(AngleBetweenVectors, ClampsAndPropagatesZeroLength) {
  const CartesianVector a{1.0, 2.0, 3.0};
  // Rounding can push the cosine of a vector with itself past 1, where the arccosine is NaN. An
  // error of 1.1e-16 below 1 already gives an angle near 1.5e-8, hence a bound of 1e-7 instead of
  // zero.
  const double self = nv::angle_between_vectors(a, a);
  EXPECT_FALSE(std::isnan(self));
  EXPECT_LT(self, 1e-7);
  EXPECT_NEAR(nv::angle_between_vectors({1, 0, 0}, {0, 5, 0}), M_PI / 2, 1e-15);
  EXPECT_NEAR(nv::angle_between_vectors({1e-3, 1e-3, 0}, {-7, -7, 0}), M_PI, 1e-7);
  // A zero vector has no direction, and the result says so with NaN.
  EXPECT_TRUE(std::isnan(nv::angle_between_vectors(a, {0, 0, 0})));
}

TEST(JsonReader, DeepNestingIsRefusedNotRecursedInto) {
  // The deep value sits in an unknown field after a complete inner, so skipping must obey the
  // depth limit too. The second text, 100 arrays inside one object, must still pass.
  const std::string deep = "{\"inner\":[1,2,3],\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto v = read_vector(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  const std::string fine = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + ",\"inner\":[1,2,3]}";
  EXPECT_TRUE(read_vector(fine));
}

TEST(ReferenceFrameJson, FormsOfAFrame) {
  auto text = [](std::string_view t) {
    return nv::json::read_document(t, [](nv::json::Reader& r) { return nv::read_reference_frame(r); });
  };
  auto tree = [](std::string_view t) { return nv::read_reference_frame(nlohmann::json::parse(t)); };
  EXPECT_EQ(*text(R"("TEME")"), nv::ReferenceFrame::TEME);
  EXPECT_EQ(*text(R"("RIC")"), nv::ReferenceFrame::RIC);
  EXPECT_EQ(*text(R"({"GCRS":null})"), nv::ReferenceFrame::GCRS);
  EXPECT_EQ(*tree(R"({"GCRS":null})"), nv::ReferenceFrame::GCRS);
  // The tree route takes a variant index, 5 being the last, while the text route refuses a bare
  // number, as the check on \"3\" below shows.
  EXPECT_EQ(*tree("5"), nv::ReferenceFrame::RIC);
  EXPECT_EQ(tree("6").error().message, "invalid value: integer `6`, expected variant index 0 <= i < 6");
  // Names are case-sensitive, and neither another frame's name nor an empty one falls back to a
  // default.
  for (std::string_view bad : {R"("teme")", R"("EME2000")", R"("")"}) {
    EXPECT_EQ(text(bad).error().message.rfind("unknown variant `", 0), 0u) << bad;
    EXPECT_EQ(tree(bad).error().message.rfind("unknown variant `", 0), 0u) << bad;
  }
  // The object form needs exactly one key, and its value must be null.
  EXPECT_FALSE(text(R"({"GCRS":1})"));
  EXPECT_FALSE(text(R"({"GCRS":null,"TEME":null})"));
  EXPECT_FALSE(text("3"));
  std::string out;
  nv::json::ObjectWriter object(out);
  nv::write_reference_frame_entry(object, "a", nv::ReferenceFrame::J2000);
  // A value outside the known variants is written as RIC, so the output still holds a name that
  // can be read.
  nv::write_reference_frame_entry(object, "b", static_cast<nv::ReferenceFrame>(7));
  object.finish();
  EXPECT_EQ(out, R"({"a":"J2000","b":"RIC"})");
}

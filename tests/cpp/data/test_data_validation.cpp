// Validation of downloaded bodies: the sample files pass, and each failure gives its message.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "data/validation.hpp"

using nv::data::validate_managed_body;

namespace {

std::string sample(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA) + "/datadir/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string first_lines(const std::string& text, int n) {
  std::size_t pos = 0;
  for (int i = 0; i < n && pos != std::string::npos; ++i) pos = text.find('\n', pos + (i ? 1 : 0));
  return text.substr(0, pos + 1);
}

const std::string kVectorRecord1 = "2458484.5 = A.D. 2019-Jan-01\n 1.0 2.0 3.0\n 4.0 5.0 6.0\n";
const std::string kVectorRecord2 = "2458485.5 = A.D. 2019-Jan-02\n 1.0 2.0 3.0\n 4.0 5.0 6.0\n";

}  // namespace

TEST(Validation, SampleFilesPass) {
  for (const char* name : {"finals.1980", "finals.2000", "tai-utc.dat", "moon.441", "sun.441", "space-weather.csv",
                           "SOLFSMY.TXT", "DTCFILE.TXT"}) {
    auto body = sample(name);
    ASSERT_FALSE(body.empty()) << name;
    EXPECT_EQ(validate_managed_body(name, body), std::nullopt) << name;
  }
}

TEST(Validation, Messages) {
  const std::string finals = sample("finals.2000");
  const std::string line = first_lines(finals, 1);
  std::string fractional = line;
  fractional.replace(7, 8, "58484.50");
  std::string blank_pole = line;
  blank_pole.replace(18, 9, std::string(9, ' '));
  std::string bad_pole = line;
  bad_pole.replace(18, 9, "  0.0x421");
  const std::string sw = sample("space-weather.csv");
  const std::string sw_header = first_lines(sw, 1);
  std::string sw_row = sw.substr(sw_header.size(), sw.find('\n', sw_header.size()) - sw_header.size() + 1);
  std::string lower_obs = sw_row;
  lower_obs.replace(lower_obs.find(",OBS,"), 5, ",obs,");
  std::string empty_value = sw_row;
  empty_value.replace(empty_value.find(",OBS,") - 4, 4, "");  // an empty numeric column passes
  struct Case {
    const char* name;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"finals.2000", "\xff\n", "response is not UTF-8 text"},
      {"finals.2000", "", "expected complete ASCII text lines"},
      {"finals.2000", finals.substr(0, finals.size() - 1), "expected complete ASCII text lines"},
      {"finals.2000", "20\xc2\xb0\n", "expected complete ASCII text lines"},
      {"finals.2000", std::string("a\0b\n", 4), "expected complete ASCII text lines"},
      {"finals.2000", "<html>\n", "truncated record"},
      {"finals.2000", "<html><body>Service unavailable</body></html>\n", "invalid numeric field"},
      {"finals.2000", fractional, "non-daily EOP epoch"},
      {"finals.2000", blank_pole, "response contains no usable records"},
      {"finals.2000", blank_pole + line, nullptr},
      {"finals.2000", bad_pole, "invalid numeric field"},
      {"finals.2000", std::string(line).insert(line.size() - 1, "\r"), nullptr},
      {"other.txt", "x\n", "unknown managed format"},
      {"other.txt", "\n  \n", "response contains no usable records"},
      {"sun.441", "no section\n", "missing Horizons section"},
      {"sun.441", "$$SOE\n" + kVectorRecord1 + kVectorRecord2, "missing Horizons section"},
      {"sun.441", "header\n$$SOE\n" + kVectorRecord1 + "\n" + kVectorRecord2 + "$$EOE\nfooter \xc3\n",
       "response is not UTF-8 text"},
      {"sun.441", "header\n$$SOE\n" + kVectorRecord1 + "\n" + kVectorRecord2 + "$$EOE\nfooter\n", nullptr},
      {"sun.441", "$$SOE\n" + kVectorRecord1 + "$$EOE\n", "expected at least two Horizons records"},
      {"sun.441", "$$SOE\n" + kVectorRecord1 + kVectorRecord1 + "$$EOE\n", "unordered Horizons epochs"},
      {"sun.441", "$$SOE\n" + kVectorRecord1 + "2458485.5 x\n 1 2\n 1 2 3\n$$EOE\n",
       "expected three vector components"},
      {"sun.441", "$$SOE\n" + kVectorRecord1 + "2458485.5 x\n 1 2 3\n$$EOE\n", "partial Horizons record"},
      {"sun.441", "$$SOE\n" + kVectorRecord1 + "JD x\n 1 2 3\n 1 2 3\n$$EOE\n", "invalid numeric field"},
      {"space-weather.csv", "\n", "unexpected space-weather header"},
      {"space-weather.csv", "DATE,BSRN,ND,KP1\n", "unexpected space-weather header"},
      {"space-weather.csv", sw_header, "response contains no usable records"},
      {"space-weather.csv", sw_header + "2017-01-01,1,2\n", "truncated CSV row"},
      {"space-weather.csv", sw_header + lower_obs, "invalid flux source"},
      {"space-weather.csv", sw_header + empty_value, nullptr},
      {"DTCFILE.TXT", "DTC 2018 182 1 2\n", "partial DTC row"},
      {"DTCFILE.TXT", "# comment\n\n", "response contains no usable records"},
      {"SOLFSMY.TXT", "  2018 182 2458301.0 68.1\n", "partial SOLFSMY row"},
      {"SOLFSMY.TXT", "# only comments\n\n# here\n", "response contains no usable records"},
      {"SOLFSMY.TXT", "  2018 182 2458301.0 x 71.3 53.2 54.8 69.4 73.2 65.7 71.6 1C11\n", "invalid numeric field"},
      {"tai-utc.dat", " 1961 JAN  1 =JD 2437300.5  TAI-UTC=   1.4228180 S + (MJD - 37300.) X 0.001296 S\n", nullptr},
      {"tai-utc.dat", " 1961 JAN  1 =JD 2437300.5\n", "truncated record"},
  };
  for (const auto& c : cases) {
    auto result = validate_managed_body(c.name, c.body);
    if (c.message)
      EXPECT_EQ(result, std::optional<std::string>(c.message)) << c.name << ": " << c.body.substr(0, 60);
    else
      EXPECT_EQ(result, std::nullopt) << c.name << ": " << c.body.substr(0, 60);
  }
}

TEST(Validation, RowReaderErrorsAreReported) {
  // A year outside the readers' range passes the token checks but not the reader.
  auto result =
      validate_managed_body("SOLFSMY.TXT", "  2201 182 2458301.0 68.1 71.3 53.2 54.8 69.4 73.2 65.7 71.6 1C11\n");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->starts_with("Unable to parse space weather date 2201-182")) << *result;
}

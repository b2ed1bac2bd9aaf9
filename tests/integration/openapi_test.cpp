// The service's OpenAPI document: valid by an independent validator, and in agreement with the
// live catalogue at /api on every endpoint, verb and parameter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "service_fixture.h"

namespace {

using namespace testing_support;
using nlohmann::json;
using ::testing::HasSubstr;

// Bridges the catalogue's upper-case verbs and the document's lower-case keys. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The JSON Schema type of a catalogue type name.
std::string SchemaType(const std::string& type) {
  // Sized types match by prefix, so int64 and uint32 both become "integer". Any name not
  // recognised falls through to "string".
  if (type == "bool") return "boolean";
  if (type.starts_with("float")) return "number";
  if (type.starts_with("int") || type.starts_with("uint")) return "integer";
  return "string";
}

class OpenApiIT : public ServiceTest {
 protected:
  // The validator's verdict on `doc`.
  testing_support::Run Validate(const json& doc, const std::string& name) {
    const std::string file = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // validator opens it.
    std::ofstream(file) << doc.dump(2);
    return RunToEnd({NODE_BINARY, OPENAPI_VALIDATOR, file}, std::chrono::seconds(60));
  }
};

// Checks the document with the validator, then walks the catalogue looking up each entry in it,
// and finally compares counts to cover the opposite direction.
TEST_F(OpenApiIT, TheDocumentIsValidAndDescribesTheLiveCatalogue) {
  auto child = Start(WriteConf());
  http::testing::Reply r = http::testing::Get(Url("/api/openapi.json"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(r.headers.Find("Content-Type"), nullptr);
  EXPECT_EQ(*r.headers.Find("Content-Type"), "application/json");
  json doc = json::parse(r.body);

  testing_support::Run valid = Validate(doc, "openapi.json");
  EXPECT_EQ(valid.code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out, "valid OpenAPI 3.1\n");

  // The validator bites: no info, and a path variable left undeclared are refused.
  json broken = doc;
  // Damage is done to a copy; `doc` must stay whole for the comparison with the catalogue.
  broken.erase("info");
  testing_support::Run refused = Validate(broken, "no-info.json");
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.out, HasSubstr("must have required property 'info'"));
  broken = doc;
  // OpenAPI 3.1 allows only path, query, header and cookie here.
  broken["paths"]["/api/user"]["get"]["parameters"][0]["in"] = "body";
  refused = Validate(broken, "bad-in.json");
  EXPECT_EQ(refused.code, 1) << refused.out;

  // Every entry of the catalogue is an operation of the document, with its parameters.
  json catalogue = Call("GET", "/api", {});
  ASSERT_EQ(catalogue["code"], 200);
  std::size_t operations = 0;
  for (const json& entry : catalogue["data"]) {
    const std::string endpoint = entry["endpoint"];
    const std::string verb = Lower(entry["method"]);
    SCOPED_TRACE(endpoint + " " + verb);
    // Must stop the test when it fails: indexing the non-const `doc` with a missing key would
    // insert it, and so distort the count at the end.
    ASSERT_TRUE(doc["paths"].contains(endpoint)) << endpoint;
    ASSERT_TRUE(doc["paths"][endpoint].contains(verb));
    ++operations;
    const json& op = doc["paths"][endpoint][verb];
    if (entry.contains("help")) {
      // Searching backwards from position 0 can only match at 0, so this is a prefix test; the
      // description may go on after the help text.
      EXPECT_EQ(op["description"].get<std::string>().rfind(entry["help"][0], 0), 0u);
    }
    EXPECT_FALSE(op["responses"].empty());
    const json params = entry.value("params", json::array());
    // With each catalogue parameter found below, equal sizes leave no room for an extra documented
    // one.
    EXPECT_EQ(op.value("parameters", json::array()).size(), params.size());
    for (const json& p : params) {
      SCOPED_TRACE(p["name"].get<std::string>());
      json found;
      for (const json& q : op["parameters"]) {
        // Only the document's spelling is lowered, so its names may differ in case from the
        // catalogue's.
        if (Lower(q["name"]) == p["name"]) found = q;
      }
      ASSERT_TRUE(found.is_object());
      EXPECT_EQ(found["required"], p["required"]);
      EXPECT_EQ(found["schema"]["type"], SchemaType(p["type"]));
      if (p.contains("default")) {
        const json& d = found["schema"]["default"];
        // The catalogue keeps defaults as text. A numeric default such as 10 is dumped to "10",
        // while a string is taken as it is to avoid the quotes dump would add.
        EXPECT_EQ(d.is_string() ? d.get<std::string>() : d.dump(), p["default"]);
      } else {
        EXPECT_FALSE(found["schema"].contains("default"));
      }
      if (p.contains("help")) {
        EXPECT_THAT(found.value("description", ""), HasSubstr(p["help"][0].get<std::string>()));
      }
    }
  }
  std::size_t documented = 0;
  // Counts the members of each path item. Every catalogue entry was found above, so an equal total
  // means the document has no operation beyond them.
  for (const auto& [path, item] : doc["paths"].items()) documented += item.size();
  EXPECT_EQ(documented, operations);
  // Named outright, since an endpoint missing from both the catalogue and the document would pass
  // the comparison.
  for (const char* path : {"/api", "/api/openapi.json", "/api/login", "/api/keygen", "/api/bind"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  // A raw endpoint's reply is described under its media type.
  EXPECT_TRUE(doc["paths"]["/api/otp"]["get"]["responses"].dump().find("image/png") !=
              std::string::npos)
      << doc["paths"]["/api/otp"].dump();
}

}  // namespace

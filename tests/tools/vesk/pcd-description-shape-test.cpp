// A description whose keys have the wrong shape or type is refused, never read as empty,
// and every refusal points at the place in the file.
#include <gtest/gtest.h>

#include "tools/vesk/pcd-description.h"
#include "tools/vesk/pcd-image-builder.h"

namespace vesk::pcd {
namespace {

// Feeds small TOML texts through the reader and the builder and checks the exact start of each
// refusal, file, line and column included. RefusalOf turns the DescriptionError from either stage
// into its text, and returns "(accepted)" when nothing is thrown, so a description that wrongly
// passes shows up as a plain mismatch. Any other exception type escapes and fails the test.
std::string RefusalOf(const std::string &toml) {
  try {
    BuildPcdImages(ReadPcdDescription(toml, "test.toml"));
  } catch (const DescriptionError &e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(PcdDescriptionShape, WrongShapesAndTypesAreRefusedAtTheirPlace) {
  struct Case {
    std::string toml;
    std::string message;
  } cases[] = {
      // Tables where arrays of tables belong, and plain values where tables belong.
      {"[pei.tokens]\nname = \"A\"\ntype = \"uint8\"\n",
       "test.toml:1:1: pei.tokens: must be an array of tables ([[pei.tokens]] for each token), not a table"},
      {"[pei]\ntokens = { name = \"A\", type = \"uint8\" }\n",
       "test.toml:2:10: pei.tokens: must be an array of tables ([[pei.tokens]] for each token), not a table"},
      {"[dxe]\ntokens = [1, 2]\n",
       "test.toml:2:10: dxe.tokens: must be an array of tables ([[dxe.tokens]] for each token), not an array "
       "holding something other than tables"},
      {"pei = 5\n", "test.toml:1:7: pei: must be a table ([pei]), not an integer"},
      {"skus = 3\n", "test.toml:1:8: skus: must be an array of tables ([[skus]] for each SKU), not an integer"},
      {"guids = 1\n", "test.toml:1:9: guids: must be a table ([guids] of name = \"GUID\" lines), not an integer"},
      // Keys of the wrong type.
      {"[[pei.tokens]]\nname = 5\ntype = \"uint8\"\n",
       "test.toml:2:8: pei.tokens[0]: name must be a string, not an integer"},
      {"[[pei.tokens]]\ntype = \"uint8\"\nzero_fill = \"yes\"\n",
       "test.toml:3:13: pei.tokens[0]: zero_fill must be true or false, not a string"},
      {"[[pei.tokens]]\ntype = \"uint8\"\nsku_values = 3\n",
       "test.toml:3:14: pei.tokens[0] sku_values: must be a table ({ SKU = value, ... }), not an integer"},
      {"[[pei.tokens]]\ntype = \"uint8\"\nvariable = \"VeskSetup\"\n",
       "test.toml:3:12: pei.tokens[0] variable: must be a table ({ name = ..., guid = ... }), not a string"},
      {"[[skus]]\nid = 1\nname = 2\n", "test.toml:3:8: skus[0]: name must be a string, not an integer"},
      {"[guids]\ngS = \"00112233-4455-6677-8899-AABBCCDDEEFF\"\n[[pei.tokens]]\nspace = \"gS\"\nnumber = 1.5\n"
       "type = \"uint8\"\n",
       "test.toml:5:10: pei.tokens[0]: number must be an integer, not a floating-point number"},
      // Misspelt keys get the nearest known one.
      {"[[pei.tokens]]\ntype = \"uint8\"\nvalu = 1\n",
       "test.toml:3:1: pei.tokens[0]: unknown key 'valu'; did you mean 'value'?"},
      {"[pie]\n", "test.toml:1:2: description: unknown key 'pie'; did you mean 'pei'?"},
      {"[[pei.tokens]]\ntype = \"uint8\"\ncolour = 1\n", "test.toml:3:1: pei.tokens[0]: unknown key 'colour'"},
      // Text too long to repeat is quoted in part, with its length.
      {"[[pei.tokens]]\ntype = \"uint8\"\n" + std::string(1 << 20, 'k') + " = 1\n",
       "test.toml:3:1: pei.tokens[0]: unknown key '" + std::string(40, 'k') + "...' (1048576 bytes)"},
      {"[[pei.tokens]]\ntype = \"uint8\"\nspace = \"" + std::string(1 << 20, 'g') + "\"\n",
       "test.toml:3:9: pei.tokens[0]: token space '" + std::string(40, 'g') + "...' (1048576 bytes) is not declared"},
      // What the builder refuses carries the token's place as well.
      {"[[pei.tokens]]\nname = \"A\"\ntype = \"uint8\"\n[[dxe.tokens]]\nname = \"A\"\ntype = \"uint8\"\n",
       "test.toml:4:1: dxe.tokens[0] (A): duplicate name; also used by pei.tokens[0] (A)"},
      {"[dxe]\nactive_sku = 1\n[[skus]]\nid = 1\n",
       "test.toml:2:14: dxe.active_sku: the DXE image is built for the default SKU"},
  };
  for (const Case &c : cases) {
    std::string message = RefusalOf(c.toml);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.toml.substr(0, 200);
  }
}

// The root directory serves as the unreadable file, since it exists on the platform and needs no
// setup.
TEST(PcdDescriptionShape, AnUnreadableFileIsAnInputFileError) {
  EXPECT_THROW(ReadPcdDescriptionFile("/"), InputFileError);
  // EXPECT_THROW discards the exception it catches, so a second call is needed to look at the
  // text. Should that call not throw, the check above has already failed.
  try {
    ReadPcdDescriptionFile("/");
  } catch (const InputFileError &e) {
    EXPECT_STREQ(e.what(), "/: Is a directory");
  }
}

}  // namespace
}  // namespace vesk::pcd

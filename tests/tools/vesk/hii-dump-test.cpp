// vesk hii: the forms and strings of our three form drivers as text and JSON, their
// forms drawn as vesk boot shows them, and damaged package lists refused with the offset
// and the reason.
#include "tools/vesk/hii-dump.h"

#include "tools/vesk/driver-check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ifr-builder.h"
#include "support/string-package-builder.h"
#include "vesk-cli-fixture.h"

namespace {

using vesk::tool::PackageListSource;

// A file that cannot be opened yields an empty vector, not an error, so a wrong path shows up
// later as a refused image.
std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // The iterators do not convert to uint8_t, so the braces pick the range constructor and not a
  // two-element list.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gets the package lists of one of our drivers by name, with the sample PCDs as its platform
// settings. It uses EXPECT because ASSERT can only return from a void function. After a failure
// the caller gets an empty vector and its own expectations fail as well.
std::vector<PackageListSource> ListsOf(const std::string &driver) {
  vesk::tool::HiiImageOptions options;
  options.pcdDir = vesk::test::SamplePcdDir();
  auto result =
      vesk::tool::PackageListsOfImage(ReadBytes(vesk::test::EfiDir() + "/" + driver + ".efi"), driver, options);
  EXPECT_TRUE(result) << (result ? "" : result.Error().message);
  if (!result) return {};
  // A note is a remark on an image that still gave a result, and our own drivers must give none.
  // The streamed front() is evaluated only when the expectation fails, which is when a note
  // exists.
  EXPECT_TRUE(result->notes.empty()) << result->notes.front();
  return result->lists;
}

bool Holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Each expected piece is searched for on its own, so the order of the pieces is not tested. Where
// one piece spans several lines, the embedded newlines do pin that those lines follow each other
// with exactly this indentation. The two MAC addresses, ending in 01 and 02, show that both VLAN
// package lists are printed.
TEST(HiiDump, OurFormDriversFormsQuestionsAndStrings) {
  const std::string vlan = vesk::tool::HiiText(ListsOf("vlan-config-driver"));
  for (const char *line : {
           "package list 1 of 2: D79DF6B0-EF44-43BD-9797-43E93BCF5FA8, ",
           "  form set \"VLAN Configuration\" D79DF6B0-EF44-43BD-9797-43E93BCF5FA8\n"
           "    help \"VLAN Configuration (MAC:025645534B01)\"\n",
           "    storage 1: buffer \"VlanNvData\" D79DF6B0-EF44-43BD-9797-43E93BCF5FA8, 104 bytes\n",
           "      numeric \"  VLAN ID\"  question 0x0001, storage 1 \"VlanNvData\" offset 0, 2 bytes\n",
           "          range 0 to 4094, step 0\n",
           "      reference \"Enter Configuration Menu\"  question 0x3000, no storage\n",
           "          goes to form 1\n",
           "    help \"VLAN Configuration (MAC:025645534B02)\"\n",
       }) {
    EXPECT_TRUE(Holds(vlan, line)) << line << "\nin:\n" << vlan;
  }
  const std::string setup = vesk::tool::HiiText(ListsOf("platform-setup-driver"));
  for (const char *line : {
           "      string \"Preferred Resolution at Next Boot\"  question 0x0001, storage 1 \"MainFormState\" offset "
           "0, 32 bytes\n          help ",
           "          flags: read-only\n          length 0 to 16 characters\n",
           "          option \"1024x768\" = 3\n",
           "      action \"Commit Changes and Exit\"  question 0x0003, no storage\n",
           "          flags: callback\n",
       }) {
    EXPECT_TRUE(Holds(setup, line)) << line << "\nin:\n" << setup;
  }
  // The offset 689 and the 411 bytes are the layout of this driver's packages: changing the size
  // of a package ahead of the French one moves the offset, and changing the French strings can
  // alter the length. The counts 10 and 9 show a string that English has and French lacks.
  const std::string health = vesk::tool::HiiText(ListsOf("health-manager-driver"));
  for (const char *line : {
           "  package at offset 689: strings fr-FR, 411 bytes\n",
           "          suppress if TRUE\n",
           "  strings en-US (10)\n    0x0001 \"English\"\n",
           "  strings fr-FR (9)\n    0x0001 \"Français\"\n",
       }) {
    EXPECT_TRUE(Holds(health, line)) << line << "\nin:\n" << health;
  }
  // The JSON holds the same records.
  nlohmann::json j = vesk::tool::HiiJson(ListsOf("vlan-config-driver"));
  // ASSERT, because the lines below index into the first list.
  ASSERT_EQ(j["packageLists"].size(), 2u);
  // The forms keep the order 2, 1, so index 1 being the form with id 1 is a coincidence of this
  // form set, not a lookup by id.
  const auto &form = j["packageLists"][0]["formSets"][0]["forms"][1];
  EXPECT_EQ(form["id"], 1);
  EXPECT_EQ(form["statements"][1]["kind"], "numeric");
  EXPECT_EQ(form["statements"][1]["maximum"], 4094);
  EXPECT_EQ(form["statements"][1]["storage"]["width"], 2);
  // String ids are decimal object keys here, while the text dump writes them as 0x0007. The two
  // leading spaces belong to the string and must survive.
  EXPECT_EQ(j["packageLists"][0]["strings"]["en-US"]["strings"]["7"], "  VLAN ID");
}

// A small list with the parts our drivers do not use: conditions over questions, defaults,
// a check box, and a string missing from one language.
constexpr EFI_GUID kTestFormSet = {0x3b9e51c4, 0x7a02, 0x4d6f, {0x91, 0x3c, 0x5e, 0x8a, 0x20, 0x6b, 0xd1, 0x47}};

// Builds the IFR condition "question equals constant": the two-byte opcode header, the question id
// at offset 2 and the value at offset 4, six bytes in all. It pushes its result on the expression
// stack, so it can be a whole condition or the operand of a following NOT.
constexpr ConstBytes<6> EqIdVal(EFI_QUESTION_ID Question, UINT16 Value) {
  auto Out = ifr::OpCode<6>(EFI_IFR_EQ_ID_VAL_OP);
  Out.Put16(2, Question);
  Out.Put16(4, Value);
  return Out;
}

// The forms are built at compile time, so their Size is a constant from which the damage test
// works out where the next package starts. Prompt, help and title numbers are string ids and must
// match the order of kTestStringsEn: 2 is "Test Form", 3 "Help", 4 "Enabled", 5 "Count", 6
// "Below".
constexpr auto kTestForms = [] {
  using namespace ifr;
  // Inside a condition's scope the expression comes first, then the statements it governs.
  // Expressions are postfix: EqIdVal(2, 50) followed by NOT reads "NOT question 0x0002 == 50". The
  // check box uses byte 0 of the storage and the numeric bytes 2 and 3, so the two do not overlap.
  return FormsPackage(
      Scope(FormSet(kTestFormSet, 2, 3), DefaultStore(0, EFI_HII_DEFAULT_CLASS_STANDARD),
            VarStore(kTestFormSet, 1, 4, "Test"),
            Scope(Form(1, 2),
                  CheckBox({.Prompt = 4, .Help = 3, .QuestionId = 1, .VarStoreId = 1, .VarOffset = 0},
                           EFI_IFR_CHECKBOX_DEFAULT),
                  Scope(SuppressIf(), EqIdVal(1, 0),
                        Scope(Numeric<EFI_IFR_NUMERIC_SIZE_2>(
                                  {.Prompt = 5, .QuestionId = 2, .VarStoreId = 1, .VarOffset = 2}, 10, 200, 5),
                              Default<EFI_IFR_TYPE_NUM_SIZE_16>(EFI_HII_DEFAULT_CLASS_STANDARD, 50))),
                  Scope(GrayOutIf(), EqIdVal(2, 50), OpCode<2>(EFI_IFR_NOT_OP), Subtitle(6)))));
}();

// Ids follow from position, starting at 1. Inserting a string anywhere but at the end renumbers
// the later ones and breaks the references in kTestForms.
constexpr auto kTestStringsEn =
    hiistr::StringPackage("en-US", 1, hiistr::Ucs2(u"English"), hiistr::Ucs2(u"Test Form"), hiistr::Ucs2(u"Help"),
                          hiistr::Ucs2(u"Enabled"), hiistr::Ucs2(u"Count"), hiistr::Ucs2(u"Below"));
// Skip1(4) advances the id by four without storing text, so ids 3 to 6 exist in English only and
// the dump counts two French strings.
constexpr auto kTestStringsFr =
    hiistr::StringPackage("fr-FR", 1, hiistr::Ucs2(u"Français"), hiistr::Ucs2(u"Formulaire"), hiistr::Skip1(4));

// A package list: header, the packages, the end package.
std::vector<uint8_t> PackageList(const std::vector<std::vector<uint8_t>> &packages) {
  // The header starts out zeroed. Its GUID is filled in at once, its length only after the
  // packages are in place.
  std::vector<uint8_t> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(list.data(), &kTestFormSet, sizeof kTestFormSet);
  for (const auto &p : packages) list.insert(list.end(), p.begin(), p.end());
  // A package header is a 24-bit little-endian length and a type byte; the end package is nothing
  // but that header, hence length 4.
  const uint8_t end[] = {4, 0, 0, EFI_HII_PACKAGE_END};
  list.insert(list.end(), std::begin(end), std::end(end));
  // PackageLength counts the whole list, header and end package included, so it can only be taken
  // after the last insert.
  uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &length, sizeof length);
  return list;
}

// N is deduced from the argument, so packages of different sizes become vectors that fit in one
// list.
template <UINTN N>
std::vector<uint8_t> Bytes(const ConstBytes<N> &bytes) {
  return {bytes.Data, bytes.Data + N};
}

// The forms package must stay first, since the damage test computes its offsets from that order.
// The planted-hii image has to carry exactly these bytes too, so a change here needs the same
// change there.
std::vector<uint8_t> TestList() {
  return PackageList({Bytes(kTestForms), Bytes(kTestStringsEn), Bytes(kTestStringsFr)});
}

// Parses the list straight from bytes, with no driver started. In the dump a condition is printed
// below the statement it governs, although the package stores it ahead of that statement.
TEST(HiiDump, ConditionsDefaultsAndLanguages) {
  auto lists = vesk::tool::ReadPackageListFile(TestList());
  ASSERT_TRUE(lists) << lists.Error().message;
  const std::string text = vesk::tool::HiiText(*lists);
  for (const char *line : {
           "      check box \"Enabled\"  question 0x0001, storage 1 \"Test\" offset 0, 1 byte\n"
           "          help \"Help\"\n"
           "          checked by default (standard)\n",
           "      numeric \"Count\"  question 0x0002, storage 1 \"Test\" offset 2, 2 bytes\n"
           "          range 10 to 200, step 5\n"
           "          default (standard) 50\n"
           "          suppress if question 0x0001 == 0\n",
           "      subtitle \"Below\"\n          gray out if NOT question 0x0002 == 50\n",
           "  strings fr-FR (2)\n    0x0001 \"Français\"\n    0x0002 \"Formulaire\"\n",
       }) {
    EXPECT_TRUE(Holds(text, line)) << line << "\nin:\n" << text;
  }
}

// An image may carry its list as an "HII" resource, as EFI images do: it is read from the
// file, ahead of any the image registers.
TEST(HiiDump, AListTheImageCarriesIsReadFromItsResources) {
  vesk::tool::HiiImageOptions options;
  options.pcdDir = vesk::test::SamplePcdDir();
  auto result = vesk::tool::PackageListsOfImage(ReadBytes(std::string(VESK_PLANTED_DIR) + "/planted-hii.efi"),
                                                "planted-hii", options);
  ASSERT_TRUE(result) << result.Error().message;
  // The count is asserted before lists[0] is touched; the same goes for the notes below.
  ASSERT_EQ(result->lists.size(), 1u);
  EXPECT_EQ(result->lists[0].bytes, TestList());
  // The expected text stops at "0x", so the address the linker gives the resource does not matter.
  EXPECT_TRUE(Holds(result->lists[0].origin, "carried in the image (the HII resource at RVA 0x"))
      << result->lists[0].origin;
  ASSERT_EQ(result->notes.size(), 1u);
  EXPECT_EQ(result->notes[0], "it registered no package list when started");
  // vesk check says what it could not do with it.
  vesk::tool::CheckOptions check;
  check.pcdDir = options.pcdDir;
  auto reports = vesk::tool::CheckFile(std::string(VESK_PLANTED_DIR) + "/planted-hii.efi", check);
  ASSERT_TRUE(reports);
  // A carried list is no defect: the check reports it among the things it did not check.
  EXPECT_TRUE(reports->front().broken.empty());
  std::string notChecked;
  for (const std::string &n : reports->front().notChecked) notChecked += n + "\n";
  EXPECT_TRUE(Holds(notChecked, "it carries an HII package list of ")) << notChecked;
}

// Damaged lists, each refused as the HII database refuses it, with where it lies.
TEST(HiiDump, DamagedPackageListsAreRefusedWithTheOffsetAndTheReason) {
  // Each case spoils one thing in a list known to be good, so the message can be tied to that one
  // change. The forms start at offset 20, after a 16-byte GUID and a 4-byte length.
  const std::vector<uint8_t> good = TestList();
  const size_t formsAt = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  const size_t stringsAt = formsAt + kTestForms.Size;
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::string size = std::to_string(good.size());
  // Works on a fresh copy, so no damage carries over from one case to the next.
  auto damaged = [&](auto change) {
    std::vector<uint8_t> bytes = good;
    change(bytes);
    return bytes;
  };
  std::vector<uint8_t> twoLists = good;
  // The first list is complete, so reading reaches the second one at offset good.size(). That one
  // still claims its full length with one byte fewer left.
  twoLists.insert(twoLists.end(), good.begin(), good.end() - 1);  // the second one cut short
  // Byte 16 is the low byte of PackageLength, so setting it to 0xFF gives the old length plus 0xFF
  // minus the old low byte: 300 (0x012C) would become 300 + 255 - 44 = 511 (0x01FF). In the opcode
  // case the byte changed is the second of the first opcode, which holds the length in its low
  // seven bits and the scope flag on top; the flag alone leaves length 0.
  const Case cases[] = {
      {"a header cut off", std::vector<uint8_t>(good.begin(), good.begin() + 12),
       "at file offset 0: 12 bytes left, fewer than a package list header"},
      {"a length past the file", damaged([](auto &b) { b[16] = 0xFF; }),
       "package list at file offset 0: PackageLength " + std::to_string(good.size() + 0xFF - good[16]) +
           " runs past the file (" + size + " bytes left)"},
      {"a package of length 0", damaged([&](auto &b) { b[formsAt] = b[formsAt + 1] = b[formsAt + 2] = 0; }),
       "package list at file offset 0 refused: package of length 0 at list offset 20 does not fit the list"},
      {"an IFR opcode of length 0", damaged([&](auto &b) { b[formsAt + 4 + 1] = EFI_IFR_SCOPE_BIT; }),
       "refused: IFR opcode of length 0 at package offset 4 (in the package at list offset 20)"},
      {"a language tag not ended", damaged([&](auto &b) {
         // Overwrites the tag and its terminator: the fixed fields take 46 bytes and "en-US" with
         // its zero takes 6, which ends at 52.
         for (size_t i = stringsAt + EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE; i < stringsAt + 52; ++i) b[i] = 'x';
       }),
       "string package language not terminated inside its header (in the package at list offset "},
      {"a second list cut short", twoLists,
       "package list at file offset " + size + ": PackageLength " + size + " runs past the file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto read = vesk::tool::ReadPackageListFile(c.bytes);
    // Error() is only meaningful after a refusal, so an accepted list ends the test here.
    ASSERT_FALSE(read);
    EXPECT_TRUE(Holds(read.Error().message, c.message)) << read.Error().message;
  }
}

// The form each driver shows first, drawn by vesk hii, is the screen vesk boot shows when
// the same form is opened from its front page.
class HiiCommand : public vesk::test::VeskCli {
 protected:
  // The last screen a scripted boot printed.
  std::string LastBootScreen(const std::string &keys) {
    // Screens are separated by a rule of 80 equals signs, so whatever follows the last rule is the
    // screen left when the script ran out. Without any rule the result is empty.
    auto boot = vesk::test::VeskStdout("boot --script " + vesk::test::Quote(Write("keys.txt", keys)));
    EXPECT_EQ(boot.status, 0) << boot.output;
    const std::string rule = std::string(80, '=') + "\n";
    size_t at = boot.output.rfind(rule);
    return at == std::string::npos ? std::string() : boot.output.substr(at + rule.size());
  }
};

// The screen field is spliced into the command line, so it may carry further options such as
// --form-set. In the last VLAN case one more enter follows the reference from form 2 to form 1.
TEST_F(HiiCommand, FormsAreDrawnAsABootShowsThem) {
  struct Case {
    const char *driver;
    const char *keys;
    const char *screen;
  } cases[] = {
      {"platform-setup-driver", "send 7235C51C-0C80-4CAB-87AC-3B084A6304B1\n", "1"},
      {"health-manager-driver", "send CFB3B000-0B63-444B-B1D1-12D5D95DC4FC\n",
       "4097 --form-set CFB3B000-0B63-444B-B1D1-12D5D95DC4FC"},
      {"vlan-config-driver", "down\ndown\nenter\n", "2 --form-set D79DF6B0-EF44-43BD-9797-43E93BCF5FA8"},
      {"vlan-config-driver", "down\ndown\nenter\nenter\n", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " --screen " + c.screen);
    const std::string boot = LastBootScreen(c.keys);
    auto hii = vesk::test::VeskStdout("hii " + vesk::test::Quote(vesk::test::EfiDir() + "/" + c.driver + ".efi") +
                                      " --screen " + c.screen);
    EXPECT_EQ(hii.status, 0) << hii.output;
    // Without this, a boot that drew nothing would match an equally empty vesk hii.
    EXPECT_FALSE(boot.empty());
    EXPECT_EQ(hii.output, boot);
  }
}

TEST_F(HiiCommand, PackageListFiles) {
  // The two TestList() calls make separate but equal vectors, and both live until the statement
  // ends, as does the stream. The file is therefore closed before the command below reads it.
  std::ofstream(Path("test.bin"), std::ios::binary)
      .write(reinterpret_cast<const char *>(TestList().data()), static_cast<std::streamsize>(TestList().size()));
  // Nothing stands behind the storage of a list alone: its values read [?].
  auto screen = vesk::test::VeskStdout("hii " + Path("test.bin") + " --screen 'test form'");
  // The title is given in lower case and still finds "Test Form".
  ASSERT_EQ(screen.status, 0) << screen.output;
  EXPECT_TRUE(Holds(screen.output, "Enabled                        [?]")) << screen.output;
  auto french = vesk::test::VeskStdout("hii " + Path("test.bin") + " --screen 1 --language fr-FR");
  EXPECT_TRUE(Holds(french.output, "Formulaire")) << french.output;
  // Status 1 stands for input that was read but could not be served, 2 for contradictory options
  // or a missing file. The text in bad.bin is 25 bytes, enough for a header, so its bytes 16 to 19
  // ("st a") are taken as a huge PackageLength and that is what gets refused.
  struct Case {
    std::string arguments;
    int status;
    const char *said;
  } cases[] = {
      {Path("test.bin"), 0, "  form set \"Test Form\" 3B9E51C4-7A02-4D6F-913C-5E8A206BD147\n"},
      {Path("test.bin") + " --json", 0, "\"formSets\""},
      {Path("test.bin") + " --screen 9", 1, "no form 9 (the forms: 1 \"Test Form\")"},
      {vesk::test::Quote(vesk::test::EfiDir() + "/vlan-config-driver.efi") + " --screen 'VLAN Configuration'", 1,
       "more than one form is titled \"VLAN Configuration\" (2, 1): name it by its id"},
      {Path("test.bin") + " --json --screen 1", 2, "give one"},
      {Write("bad.bin", "not a package list at all"), 1, "package list at file offset 0: PackageLength"},
      {Path("missing.bin"), 2, "missing.bin"},
      // Run fenced in as under vesk check: the escape's entry point succeeds only when
      // its file and program are refused.
      {vesk::test::Quote(std::string(VESK_PLANTED_DIR) + "/planted-escape.efi"), 1,
       "carries no HII resource and registered no package list"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    auto run = vesk::test::Vesk("hii " + c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(Holds(run.output, c.said)) << run.output;
  }
}

}  // namespace

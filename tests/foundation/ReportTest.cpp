// The report's data model and its two renderings, and the HOB list as the report decodes it.
#include <regex>

#include "sim/Guids.h"
#include "sim/Records.h"
#include "support/TestBoard.h"

namespace {

using sim::ReportValue;

// The first test builds a value tree by hand and checks that the text and JSON renderings agree on
// its contents. The later ones work on the HOB list: one boots the default platform and looks for
// GUIDs in both report forms, the other plants a shortened HOB on a board that is not booted and
// checks which fields are decoded.
TEST(ReportValueTest, TextAndJsonRenderTheSameValues) {
    ReportValue v = ReportValue::Record();
    // The second argument is the number of hex digits in the text, giving 0x001F; JSON gets the
    // plain number 31.
    v.Add("register", ReportValue::Hex(0x1F, 4));
    v.Add("reads", ReportValue::Dec(50002));
    // The text drops the _ns suffix and scales the value, so 100001000 ns reads 100.001 ms, while
    // JSON keeps both the key and the raw number.
    v.Add("wait_ns", ReportValue::Ns(100001000));
    v.Add("hidden", ReportValue::Flag(true));
    v.Add("policy", ReportValue());
    // Add returns a reference to the stored child, so pushing into bytes fills the list inside v.
    ReportValue& bytes = v.Add("output", ReportValue::List());
    bytes.Push(ReportValue::Hex(0x42, 2));
    bytes.Push(ReportValue::Hex(0x80, 2));
    ReportValue& ports = v.Add("ports", ReportValue::List());
    ReportValue& port = ports.Push(ReportValue::Record());
    port.Add("port", ReportValue::Dec(2));
    port.Add("name", ReportValue::Text("sb 0xB3:0x0100"));
    ReportValue& nested = v.Add("window", ReportValue::Record());
    nested.Add("base", ReportValue::Hex(0x7C000000, 8));

    // A list of plain values stays on one line, whereas a list of records gets one indented line
    // per record with its fields joined by commas.
    EXPECT_EQ(sim::TextLines(v), (std::vector<std::string>{
                                     "register = 0x001F",
                                     "reads = 50002",
                                     "wait = 100.001 ms",
                                     "hidden = yes",
                                     "policy = none",
                                     "output = [0x42, 0x80]",
                                     "ports:",
                                     "  port 2, name sb 0xB3:0x0100",
                                     "window:",
                                     "  base = 0x7C000000",
                                 }));
    EXPECT_EQ(sim::ToJson(v), nlohmann::json::parse(R"({
        "register": 31, "reads": 50002, "wait_ns": 100001000, "hidden": true, "policy": null,
        "output": [66, 128], "ports": [{"port": 2, "name": "sb 0xB3:0x0100"}],
        "window": {"base": 2080374784}})"));
    // An empty list reads "none" in the text and [] in JSON.
    EXPECT_EQ(sim::TextLines(ReportValue::List()), std::vector<std::string>{"none"});
    EXPECT_EQ(sim::ToJson(ReportValue::List()), nlohmann::json::array());
}

TEST(ReportTest, GuidHobsCarryTheirGuidBesideTheirName) {
    testsupport::TestBoard tb(sim::DefaultPlatformText());
    const sim::BootOutcome outcome = tb.Boot();
    const nlohmann::json j = sim::JsonReport(tb.board, tb.engine, outcome);
    const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::map<std::string, std::string> guidByName;
    for (auto& h : j["hobs"]) {
        // Type 4 is the GUID extension HOB, the type that carries a GUID as its name; for the
        // others the key must be absent, not empty.
        if (h["type"] != 4) {
            EXPECT_FALSE(h.contains("guid")) << h.dump();
            continue;
        }
        const std::string guid = h["guid"];
        EXPECT_TRUE(std::regex_match(guid, canonical)) << guid;
        guidByName[h["name"]] = guid;
    }
    // Indexing the map with a name that was never seen gives an empty string, so a missing HOB
    // fails here too.
    EXPECT_EQ(guidByName["DebugUnitHob"], "794b23cb-ecce-497f-a14d-96e1afcb00e3");
    EXPECT_EQ(guidByName["DebugUnitMemoryHob"], "1e2acc41-e26a-483d-afc7-a056c34e087c");
    const std::string text = sim::TextReport(tb.board, tb.engine, outcome);
    EXPECT_NE(text.find("DebugUnitHob {794b23cb-ecce-497f-a14d-96e1afcb00e3}"), std::string::npos);
}

TEST(ReportTest, HobFieldsAreDecodedOnlyInsideTheHob) {
    // A GUID HOB of DebugUnitHob's name that ends after Window1Base.
    testsupport::TestBoard tb;
    uint64_t at = 0;
    // Of the 0x20 bytes, 8 are the generic header and 16 the GUID, which leaves 8 bytes of data
    // for the two fields expected below.
    ASSERT_EQ(tb.core().CreateHob(4, 0x20, &at), EFI_SUCCESS);
    sim::RecordView(sim::records::GuidHob, tb.platform().RamPointer(at, 0x20), 0x20)
        .SetGuid("Name", sim::guids::DebugUnitHob);
    for (auto& h : sim::ReadHobList(tb.board)) {
        // The HOB is recognised by its address, so the check cannot settle on another entry.
        if (h.address != at) {
            continue;
        }
        std::vector<std::string> names;
        for (auto& f : h.fields) {
            names.push_back(f.name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"Window0Base", "Window1Base"}));
        return;
    }
    // Reached only when no entry matched; without it the test would pass having compared nothing.
    ADD_FAILURE() << "the HOB is not in the list";
}

} // namespace

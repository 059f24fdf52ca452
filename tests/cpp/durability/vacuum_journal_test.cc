// The vacuum journal's text form: round trips, and refusals of damaged or
// incomplete journals.
#include "durability/vacuum_journal.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// Stage values 0 to 8 are each cast and round-tripped, and the mode alternates between the two
// values with the parity.
TEST(VacuumJournal, EncodesCompactlyAndRoundTripsEveryStage) {
  for (uint8_t v = 0; v <= 8; ++v) {
    VacuumJournal j;
    j.mode = v % 2 ? VacuumMode::kInPlace : VacuumMode::kRewrite;
    j.stage = static_cast<VacuumStage>(v);
    j.created_at_epoch_ms = 1700000000123ull + v;
    j.original_capacity = 100000;
    j.desired_capacity = 1000 + v;
    const std::string text = encode_vacuum_journal(j);
    // The encoding has no spaces, so it stays compact.
    EXPECT_EQ(text.find(' '), std::string::npos);
    auto back = parse_vacuum_journal(text);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->stage, j.stage);
    EXPECT_EQ(back->mode, j.mode);
    EXPECT_EQ(back->created_at_epoch_ms, j.created_at_epoch_ms);
    EXPECT_EQ(back->desired_capacity, j.desired_capacity);
    // Stages 1 through 7 count as past the commit, while stages 0 and 8 do not.
    EXPECT_EQ(vacuum_stage_past_commit(j.stage), v >= 1 && v <= 7);
  }
  // A default journal encodes to the first mode and stage names with zeros, in a fixed member
  // order.
  VacuumJournal j;
  EXPECT_EQ(encode_vacuum_journal(j),
            "{\"mode\":\"Rewrite\",\"stage\":\"Preparing\",\"created_at_epoch_ms\":0,"
            "\"original_capacity\":0,\"desired_capacity\":0}");
}

TEST(VacuumJournal, AcceptsAnyMemberOrderAndRefusesDamage) {
  // An unknown member carrying an array value is skipped, and the members may come in any order.
  auto reordered = parse_vacuum_journal(
      R"({"desired_capacity":5,"extra":[1,2],"stage":"CommitReady","mode":"InPlace",)"
      R"("original_capacity":7,"created_at_epoch_ms":9})");
  ASSERT_TRUE(reordered.ok()) << reordered.status().message();
  EXPECT_EQ(reordered->stage, VacuumStage::kCommitReady);
  EXPECT_EQ(reordered->original_capacity, 7u);
  // These inputs are empty, truncated, an array, missing desired_capacity, an unknown mode, an
  // unknown stage name and a negative timestamp.
  const char* damaged[] = {
      "",
      "{",
      "[]",
      R"({"mode":"Rewrite","stage":"Preparing","created_at_epoch_ms":0,"original_capacity":0})",
      R"({"mode":"Sideways","stage":"Preparing","created_at_epoch_ms":0,"original_capacity":0,)"
      R"("desired_capacity":0})",
      R"({"mode":"Rewrite","stage":"Done","created_at_epoch_ms":0,"original_capacity":0,)"
      R"("desired_capacity":0})",
      R"({"mode":"Rewrite","stage":"Preparing","created_at_epoch_ms":-1,"original_capacity":0,)"
      R"("desired_capacity":0})",
  };
  for (const char* text : damaged) {
    auto parsed = parse_vacuum_journal(text);
    EXPECT_FALSE(parsed.ok()) << text;
    // The status is inspected only when parsing failed, so an unexpected success reports once and
    // does not go on to read its status.
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.status().kind(), ErrorKind::kInvalidData);
      EXPECT_FALSE(parsed.status().message().empty());
    }
  }
}

}  // namespace
}  // namespace tarnwick

// The recovery window's page: which messages become events, the filled
// page and how it is served.
#include "desktop/recovery_window.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

using Kind = RecoveryEvent::Kind;

// Each row hands handle_recovery_message an address, a message and the available flag, then names
// the event expected. Two spellings of the page address are accepted. Ready and close pass even
// with available false, while the feedback messages need it true.
TEST(RecoveryWindowTest, OnlyThePagesOwnMessagesBecomeEvents) {
  const std::string id32(32, 'a');
  // The title alone is 25000 bytes and the JSON around it adds 40, so the message is 25040 bytes
  // long. Its row sets available to true and uses the right address, which leaves the size as the
  // only reason to drop it.
  const std::string big = Json{{"action", "feedback-prepare"}, {"title", std::string(25000, 'x')}}.dump();
  struct Case {
    const char* name;
    std::string address;
    std::string message;
    bool available;
    // An empty kind means the message must be dropped without an event.
    std::optional<Kind> kind;
    Json data;
  };
  // The data column shows what survives parsing. A prepare message keeps title and description,
  // with null for a missing description, and loses the key "extra". A cancel message yields the
  // bare id string, which must be exactly 32 hex digits: 31, 33, or 32 characters ending in "g"
  // give no event.
  const Case cases[] = {
      {"ready", kRecoveryPageAddress, "ready", false, Kind::Ready, nullptr},
      {"the other page form", "http://tovi-recovery.diagnostics/index.html", "close", false, Kind::Close, nullptr},
      {"another page", "tovi-recovery://diagnostics/other.html", "ready", true, std::nullopt, nullptr},
      {"unknown word", kRecoveryPageAddress, "reload", true, std::nullopt, nullptr},
      {"flush while unavailable", kRecoveryPageAddress, "feedback-flush", false, std::nullopt, nullptr},
      {"flush", kRecoveryPageAddress, "feedback-flush", true, Kind::FeedbackFlush, nullptr},
      {"prepare", kRecoveryPageAddress, R"({"action":"feedback-prepare","title":"t","extra":1})", true,
       Kind::FeedbackPrepare, Json{{"title", "t"}, {"description", nullptr}}},
      {"prepare while unavailable", kRecoveryPageAddress, R"({"action":"feedback-prepare","title":"t"})", false,
       std::nullopt, nullptr},
      {"prepare over 25000 bytes", kRecoveryPageAddress, big, true, std::nullopt, nullptr},
      {"cancel", kRecoveryPageAddress, Json{{"action", "feedback-cancel"}, {"id", id32}}.dump(), true,
       Kind::FeedbackCancel, id32},
      {"cancel with 31 digits", kRecoveryPageAddress,
       Json{{"action", "feedback-cancel"}, {"id", id32.substr(1)}}.dump(), true, std::nullopt, nullptr},
      {"cancel with 33 digits", kRecoveryPageAddress, Json{{"action", "feedback-cancel"}, {"id", id32 + "a"}}.dump(),
       true, std::nullopt, nullptr},
      {"cancel with a non-digit", kRecoveryPageAddress,
       Json{{"action", "feedback-cancel"}, {"id", std::string(31, 'A') + "g"}}.dump(), true, std::nullopt, nullptr},
      {"not JSON", kRecoveryPageAddress, "{", true, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = handle_recovery_message(c.address, c.message, c.available);
    // Presence is compared first and ends the test on a mismatch, so the dereference of c.kind
    // below runs only when the row has a kind.
    ASSERT_EQ(event.has_value(), c.kind.has_value());
    if (!event) continue;
    EXPECT_EQ(event->kind, *c.kind);
    EXPECT_EQ(event->data, c.data);
  }
}

// The report carries the page's own placeholder markers and an entity that is already escaped.
// Both must come out as visible text: "&amp;" becomes "&amp;amp;", and a marker inside the report
// must not be filled like one of the template's.
TEST(RecoveryWindowTest, TheReportIsShownAsTextWhateverItHolds) {
  const std::string report = "{\"x\": \"<!-- FEEDBACK_STATE --> <b>&amp;</b> <!-- CRASH_PROMPT -->\"}";
  const std::string page = fill_recovery_page(report, false, false);
  EXPECT_NE(page.find("{\"x\": \"&lt;!-- FEEDBACK_STATE --&gt; &lt;b&gt;&amp;amp;&lt;/b&gt; &lt;!-- CRASH_PROMPT "
                      "--&gt;\"}"),
            std::string::npos);
  EXPECT_NE(page.find("var available = false;"), std::string::npos);
  // With both flags off the page has no crash prompt and says available is false; with both on,
  // further down, the prompt and the true value appear.
  EXPECT_EQ(page.find("data-crash-feedback"), std::string::npos);
  // The report's own markers now start with "&lt;!--", so a raw "<!--" found here could only come
  // from the template.
  EXPECT_EQ(page.find("<!--"), std::string::npos) << "every placeholder was filled";
  const std::string with_prompt = fill_recovery_page("{}", true, true);
  EXPECT_NE(with_prompt.find("<p data-crash-feedback=\"true\" role=\"status\">ToviDesign 上次意外退出。"),
            std::string::npos);
  EXPECT_NE(with_prompt.find("var available = true;"), std::string::npos);
}

TEST(RecoveryWindowTest, OnlyThePageAddressIsServedWithItsPolicy) {
  auto page = serve_recovery_page(kRecoveryPageAddress, "<p>page</p>");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>page</p>");
  // The headers are read by position below, so their number is settled first.
  ASSERT_EQ(page.headers.size(), 2u);
  EXPECT_EQ(page.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(page.headers[1].second,
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
            "form-action 'none'");
  // The address is matched whole: a query string after the right path, another file or another
  // scheme gets a 404 with no body.
  for (const char* other :
       {"tovi-recovery://diagnostics/index.html?x=1", "tovi-recovery://diagnostics/app.js", "tovi://app/index.html"}) {
    auto refused = serve_recovery_page(other, "<p>page</p>");
    EXPECT_EQ(refused.status, 404) << other;
    EXPECT_TRUE(refused.body.empty());
  }
  EXPECT_TRUE(is_report_id("0123456789abcdefABCDEF0123456789"));
  // This is 31 hex digits and a space, so the length is still 32 and only the check of each
  // character can refuse it.
  EXPECT_FALSE(is_report_id("0123456789abcdefABCDEF012345678 "));
}

}  // namespace
}  // namespace tovi

namespace tovi {
namespace {

// A target may carry a label in full-width brackets straight after the host, so the host must be
// cut out before it is judged. Hosts under the reserved name "invalid" are refused also with a
// trailing dot, with a port such as "a.invalid:443", or as the bare name. Empty text, null and a
// number are refused without an error.
TEST(RecoveryWindowTest, OnlyARealFeedbackTargetOffersTheReportForm) {
  const std::pair<Json, bool> cases[] = {
      {Json("https://feedback.example.org（项目 7）"), true},
      {Json("https://reports.example.org/api"), true},
      {Json("https://feedback.tovidesign.invalid（项目 1）"), false},
      {Json("https://feedback.tovidesign.invalid.（项目 1）"), false},
      {Json("https://invalid（项目 1）"), false},
      {Json("https://a.invalid:443/x"), false},
      {Json(""), false},
      {Json(), false},
      {Json(5), false},
  };
  for (const auto& [target, real] : cases) EXPECT_EQ(is_real_feedback_target(target), real) << target.dump();
}

}  // namespace
}  // namespace tovi

/*
 * Tests the chat line handler and the streaming reader built on it. A table of single lines checks
 * `handle_chat_line` directly: the events each line yields and the status it returns. The
 * `ChatStreamReader` tests cover chunked input: results must not depend on where chunks split, a
 * line without a line feed stays buffered, Done and Failed are final, and line length is bounded.
 * The last test checks the JSON text `chat_event_text` makes for each event type.
 */
#include "api/chat_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox::api {
namespace {

// Holds the events in the order they were sent, and the status of the last feed.
struct Outcome {
  std::vector<ChatEvent> events;
  StreamStatus status = StreamStatus::More;
};

// One reader serves all the chunks so partial lines carry over between them. The status is
// overwritten on each feed, so it is the last chunk's status; for example {"data: [DO", "NE]\n"}
// gives More and then Done.
Outcome feed_chunks(const std::vector<std::string>& chunks) {
  Outcome run;
  ChatStreamReader reader;
  ChatEventSink sink = [&](const ChatEvent& e) { run.events.push_back(e); };
  for (const std::string& c : chunks) run.status = reader.feed(c, sink);
  return run;
}

// For example, choice("{}") gives `data: {"choices":[{}]}` plus a line feed; its "data: " prefix
// is 6 characters.
std::string choice(const std::string& inner) { return R"(data: {"choices":[)" + inner + "]}\n"; }

TEST(ChatLine, Table) {
  using E = ChatEvent;
  struct Case {
    const char* name;
    std::string line;
    std::vector<ChatEvent> events;
    StreamStatus status;
  };
  // substr(6) drops the "data: " prefix, so the byte-order mark sits right before the JSON.
  // insert(7, ...) places "error":1 just after `data: {`, ahead of choices. The cases show that
  // only the first choice is read, "length" adds a cut after any delta, and any error member, even
  // null, fails the line.
  const Case cases[] = {
      {"delta", choice(R"({"delta":{"content":"Hi"}})"), {E::delta("Hi")}, StreamStatus::More},
      {"delta kept untrimmed",
       choice(R"({"delta":{"content":"  a \n"}})"),
       {E::delta("  a \n")},
       StreamStatus::More},
      {"no space after colon",
       R"(data:{"choices":[{"delta":{"content":"x"}}]})"
       "\n",
       {E::delta("x")},
       StreamStatus::More},
      {"carriage return",
       choice(R"({"delta":{"content":"x"}})") + "\r",
       {E::delta("x")},
       StreamStatus::More},
      {"empty content", choice(R"({"delta":{"content":""}})"), {}, StreamStatus::More},
      {"length without content",
       choice(R"({"delta":{},"finish_reason":"length"})"),
       {E::cut()},
       StreamStatus::More},
      {"content then cut",
       choice(R"({"delta":{"content":"x"},"finish_reason":"length"})"),
       {E::delta("x"), E::cut()},
       StreamStatus::More},
      {"stop sends nothing",
       choice(R"({"delta":{},"finish_reason":"stop"})"),
       {},
       StreamStatus::More},
      {"only the first choice",
       choice(R"({"delta":{}},{"delta":{"content":"no"}})"),
       {},
       StreamStatus::More},
      {"first choice not an object", choice(R"("x")"), {}, StreamStatus::More},
      {"delta not an object",
       choice(R"({"delta":"x","finish_reason":"length"})"),
       {E::cut()},
       StreamStatus::More},
      {"content not a text", choice(R"({"delta":{"content":5}})"), {}, StreamStatus::More},
      {"empty choices", "data: {\"choices\":[]}\n", {}, StreamStatus::More},
      {"choices not an array", "data: {\"choices\":{}}\n", {}, StreamStatus::More},
      {"done", "data: [DONE]\n", {}, StreamStatus::Done},
      {"done without space, with CR", "data:[DONE]\r\n", {}, StreamStatus::Done},
      {"done with blanks", "  data:   [DONE]  \n", {}, StreamStatus::Done},
      {"capital DATA is ignored", "DATA: [DONE]\n", {}, StreamStatus::More},
      {"lower-case done is not JSON", "data: [done]\n", {}, StreamStatus::More},
      {"not JSON", "data: {oops\n", {}, StreamStatus::More},
      {"byte-order mark before the JSON is not JSON",
       "data: \xEF\xBB\xBF" + choice(R"({"delta":{"content":"x"}})").substr(6),
       {},
       StreamStatus::More},
      {"byte-order mark before an error is not JSON",
       "data:\xEF\xBB\xBF{\"error\":1}\n",
       {},
       StreamStatus::More},
      {"byte-order mark at the line's start",
       "\xEF\xBB\xBF" + choice(R"({"delta":{"content":"x"}})"),
       {},
       StreamStatus::More},
      {"comment", ": keep-alive\n", {}, StreamStatus::More},
      {"event line", "event: message\n", {}, StreamStatus::More},
      {"blank", "\n", {}, StreamStatus::More},
      {"error member",
       R"(data: {"error":{"message":"x"}})"
       "\n",
       {},
       StreamStatus::Failed},
      {"error null", "data: {\"error\":null}\n", {}, StreamStatus::Failed},
      {"error beside content",
       choice(R"({"delta":{"content":"x"}})").insert(7, R"("error":1,)"),
       {},
       StreamStatus::Failed},
      {"JSON that is not an object", "data: [1,2]\n", {}, StreamStatus::More},
      {"invalid UTF-8 replaced",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n",
       {E::delta("a\xEF\xBF\xBD")},
       StreamStatus::More},
  };
  // Each line goes straight to the handler, with no buffering, and the case name labels any
  // failure.
  for (const Case& c : cases) {
    std::vector<ChatEvent> events;
    StreamStatus status =
        handle_chat_line(c.line, [&](const ChatEvent& e) { events.push_back(e); });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
  }
}

TEST(ChatStreamReader, SplitsOnLineFeedsAcrossChunks) {
  const std::string body = choice(R"({"delta":{"content":"caf\u00e9 \u00e9"}})") + ": comment\n\n" +
                           choice(R"({"delta":{"content":"\u20ac"}})") + "data: [DONE]\n" +
                           choice(R"({"delta":{"content":"late"}})");
  const Outcome whole = feed_chunks({body});
  ASSERT_EQ(whole.status, StreamStatus::Done);
  ASSERT_EQ(whole.events, (std::vector<ChatEvent>{ChatEvent::delta("caf\xC3\xA9 \xC3\xA9"),
                                                  ChatEvent::delta("\xE2\x82\xAC")}));
  // Every split point, including inside multi-byte characters, reads the same.
  for (size_t i = 0; i <= body.size(); ++i) {
    // i runs from 0 to the body's size, so an empty first or last chunk is tested too.
    Outcome split = feed_chunks({body.substr(0, i), body.substr(i)});
    EXPECT_EQ(split.events, whole.events) << "split at " << i;
    EXPECT_EQ(split.status, whole.status) << "split at " << i;
  }
  // One byte at a time.
  std::vector<std::string> bytes;
  // Every byte arrives in its own chunk, so each line and each multi-byte character spans many
  // feeds.
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(feed_chunks(bytes).events, whole.events);
}

TEST(ChatStreamReader, TwoByteCharacterSplitIsReadWhole) {
  // U+00E9 is C3 A9; split between the two bytes.
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\"}}]}\n";
  // This is the index just past C3, so the first chunk ends inside the character. The reader has
  // to join the bytes before decoding; otherwise the lone C3 would not be valid UTF-8.
  const size_t at = line.find('\xC3') + 1;
  Outcome run = feed_chunks({line.substr(0, at), line.substr(at)});
  EXPECT_EQ(run.events, std::vector<ChatEvent>{ChatEvent::delta("\xC3\xA9")});
}

// With no line feed the line is never handled, and its bytes stay counted in pending().
TEST(ChatStreamReader, LastLineWithoutLineFeedIsNotHandled) {
  ChatStreamReader reader;
  std::vector<ChatEvent> events;
  auto status = reader.feed(R"(data: {"choices":[{"delta":{"content":"lost"}}]})",
                            [&](const ChatEvent& e) { events.push_back(e); });
  EXPECT_EQ(status, StreamStatus::More);
  EXPECT_TRUE(events.empty());
  EXPECT_GT(reader.pending(), 0u);
}

TEST(ChatStreamReader, StopsReadingAfterDoneOrFailure) {
  ChatStreamReader reader;
  int events = 0;
  ChatEventSink sink = [&](const ChatEvent&) { ++events; };
  EXPECT_EQ(reader.feed("data: {\"error\":1}\n", sink), StreamStatus::Failed);
  // The reader stays Failed: a later valid delta line is neither read nor sent.
  EXPECT_EQ(reader.feed(choice(R"({"delta":{"content":"x"}})"), sink), StreamStatus::Failed);
  EXPECT_EQ(events, 0);
}

TEST(ChatStreamReader, BoundsTheLineLength) {
  ChatEventSink none = [](const ChatEvent&) {};
  const std::string prefix = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  const std::string suffix = "\"}}]}";
  // A line of exactly the limit (line feed not counted) is read.
  {
    // The content is padded so the whole line is exactly kMaxLine bytes long.
    std::string line =
        prefix + std::string(ChatStreamReader::kMaxLine - prefix.size() - suffix.size(), 'a') +
        suffix;
    ASSERT_EQ(line.size(), ChatStreamReader::kMaxLine);
    // The line is split at byte 1000, with the line feed in its own chunk, so the limit applies to
    // the joined line and not to each chunk.
    Outcome run = feed_chunks({line.substr(0, 1000), line.substr(1000), "\n"});
    EXPECT_EQ(run.status, StreamStatus::More);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].text.size(),
              ChatStreamReader::kMaxLine - prefix.size() - suffix.size());
  }
  // One byte more fails, whether the line feed came with it or not.
  {
    // This line is kMaxLine + 1 bytes of 'x', and the next check feeds it together with a line
    // feed.
    std::string line(ChatStreamReader::kMaxLine + 1, 'x');
    EXPECT_EQ(feed_chunks({line + "\n"}).status, StreamStatus::Failed);
    ChatStreamReader reader;
    StreamStatus status = StreamStatus::More;
    // The 16384-byte pieces never contain a line feed, so the failure has to come from the
    // buffered length alone. The loop stops at the first status that is not More.
    for (size_t i = 0; i < line.size() && status == StreamStatus::More; i += 16384) {
      status = reader.feed(line.substr(i, 16384), none);
    }
    EXPECT_EQ(status, StreamStatus::Failed);
    EXPECT_EQ(reader.pending(), 0u);  // the buffer was let go
  }
  // Events of the lines before the long one stay sent.
  {
    // The long second chunk has no line feed, yet it still fails. The delta from the whole line
    // before it was already sent and is kept.
    Outcome run = feed_chunks(
        {choice(R"({"delta":{"content":"a"}})"), std::string(ChatStreamReader::kMaxLine + 5, 'y')});
    EXPECT_EQ(run.status, StreamStatus::Failed);
    EXPECT_EQ(run.events, std::vector<ChatEvent>{ChatEvent::delta("a")});
  }
}

// The type member comes first, and the text's quotes and line feed are JSON-escaped.
TEST(ChatEventText, TypeComesFirst) {
  EXPECT_EQ(chat_event_text(ChatEvent::delta("Hi \"you\"\n")),
            R"({"type":"delta","text":"Hi \"you\"\n"})");
  EXPECT_EQ(chat_event_text(ChatEvent::cut()), R"({"type":"cut"})");
  EXPECT_EQ(chat_event_text(ChatEvent::done()), R"({"type":"done"})");
}

}  // namespace
}  // namespace quillbox::api

/*
 * Secrets and their encoded forms (base64, URL, JSON) must come out as ***, whether a text is
 * masked in one call or fed to a StreamWriter in tiny pieces. Expected results are partly spelled
 * out in tables and partly computed: base64 builds encoded input, and maskedInTurn replaces one
 * form at a time as a slow model of the masker's single pass. Random input uses fixed seeds, so a
 * failure can be repeated. Two tests add secrets while a stream is in use, one of them with a
 * second thread writing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logs/mask.h"
#include "logs/stream_writer.h"

namespace vrk::logs {
namespace {

// Standard base64 with padding: tok123 gives dG9rMTIz. The uint8_t casts keep a negative char from
// spreading its sign over the other bytes.
std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  // One leftover byte gives two characters and two '=', two bytes give three and one; a length
  // divisible by three adds nothing.
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                       '='};
  }
  return out;
}

// Feeds `text` in chunks of 1-5 bytes and returns what the stream shows after Flush.
std::string streamed(const std::string& text, const std::vector<std::string>& secrets,
                     std::mt19937& rng) {
  StringWriter out;
  StreamWriter w(out, secrets);
  for (size_t pos = 0; pos < text.size();) {
    // The last piece may ask for more than is left: substr cuts it short, and pos then passes the
    // end and stops the loop.
    size_t n = std::uniform_int_distribution<size_t>(1, 5)(rng);
    EXPECT_TRUE(w.Write(std::string_view(text).substr(pos, n)));
    pos += n;
  }
  EXPECT_TRUE(w.Flush());
  return out.str();
}

TEST(SecretMasker, Base64AtEveryAlignmentLeavesOnlyNeighbourDependentCharacters) {
  // Whatever bytes surround the secret in the encoded data, every base64 character whose six bits
  // come from the secret alone is masked, and nothing else is.
  const std::string secret = "hunter2-db!";
  std::mt19937 rng(11);
  for (size_t before = 0; before <= 4; ++before) {
    for (size_t after = 0; after <= 3; ++after) {
      const std::string data = std::string(before, '\x7f') + secret + std::string(after, 'Z');
      const std::string encoded = base64(data);
      // Index of the first character made of secret bits alone (8 * before / 6, rounded up) and of
      // the first one past them (rounded down). With one byte before the 11-byte secret these are
      // 2 and 96 / 6 = 16. With none they are 0 and 88 / 6 = 14, so character 14, which holds four
      // secret bits and two others, stays.
      const size_t first = (8 * before + 5) / 6;
      const size_t end = 8 * (before + secret.size()) / 6;
      const std::string want = "Authorization: Basic " + encoded.substr(0, first) + "***" +
                               encoded.substr(end) + "\n";
      EXPECT_EQ(streamed("Authorization: Basic " + encoded + "\n", {secret}, rng), want)
          << "before " << before << " after " << after;
    }
  }
}

TEST(SecretMasker, EncodedFormsAndLines) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  // Length decides what is looked for: abcde has five characters, so its base64 YWJjZGU stays, and
  // the five-letter line "short" of the key is left alone too. alpha-secret has 12 bytes, a
  // multiple of three, so its base64 is masked to the last character.
  const std::vector<Case> cases = {
      {"url-encoded, upper-case hex, space as %20",
       {"p@ss w/rd"},
       "url=https://x/?pw=p%40ss%20w%2Frd&a=1\n",
       "url=https://x/?pw=***&a=1\n"},
      {"json-escaped as our writer escapes it",
       {"a<b>\"c\\d&e"},
       "{\"pw\":\"a\\u003cb\\u003e\\\"c\\\\d\\u0026e\"}\n",
       "{\"pw\":\"***\"}\n"},
      {"json-escaped without html escapes, as most writers do",
       {"a<b>\"c\\d&e"},
       "{\"pw\": \"a<b>\\\"c\\\\d&e\"}\n",
       "{\"pw\": \"***\"}\n"},
      {"json-escaped with the slash escaped",
       {"p\"w/x\\y"},
       "{\"pw\":\"p\\\"w\\/x\\\\y\"}\n",
       "{\"pw\":\"***\"}\n"},
      {"json-escaped with every character beyond ascii as \\u, either case",
       {"pa\"ss\xc3\xa4\xf0\x9f\x94\x91"},
       "a \"pa\\\"ss\\u00e4\\ud83d\\udd11\" b \"pa\\\"ss\\u00E4\\uD83D\\uDD11\"\n",
       "a \"***\" b \"***\"\n"},
      {"json form of a multi-line value",
       {"line-one\nline-two"},
       "{\"k\":\"line-one\\nline-two\"}\n",
       "{\"k\":\"***\"}\n"},
      {"each line of a multi-line value on its own",
       {"-----BEGIN KEY-----\nMIIEabc\nshort\n-----END KEY-----"},
       "got MIIEabc and short and -----END KEY-----\n",
       "got *** and short and ***\n"},
      {"whole multi-line value wins over its lines",
       {"first-line\nsecond-line"},
       "a first-line\nsecond-line b\n",
       "a *** b\n"},
      {"values under six characters are masked only as they are",
       {"abcde"},
       "abcde YWJjZGU abcde%21\n",
       "*** YWJjZGU ***%21\n"},
      {"unicode value: url form encodes each byte",
       {"p\xc3\xa4ssw\xc3\xb6rd"},
       "x=p%C3%A4ssw%C3%B6rd\n",
       "x=***\n"},
      {"forms of several secrets next to each other",
       {"alpha-secret", "beta secret"},
       "YWxwaGEtc2VjcmV0 beta%20secret alpha-secret\n",
       "*** *** ***\n"},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    EXPECT_EQ(streamed(c.text, c.secrets, rng), c.want) << c.name;
  }
}

TEST(SecretMasker, RepeatedFormsAreKeptOnce) {
  // A plain value's URL and JSON forms are the value itself.
  EXPECT_EQ(SecretMasker({"abcdefgh"}).patternCount(), 4u);
  EXPECT_EQ(SecretMasker({"abcdefgh", "abcdefgh"}).patternCount(), 4u);
  // Three characters are too few for encoded forms, so a%20b is not a pattern and the value counts
  // alone.
  EXPECT_EQ(SecretMasker({"a b"}).patternCount(), 1u);
  EXPECT_TRUE(SecretMasker({"", ""}).empty());
}

// The replacement the masker defines: form after form, longest first, every occurrence left to
// right without overlaps.
std::string maskedInTurn(std::string text, const std::vector<std::string>& secrets) {
  // Duplicates are dropped in order of first appearance, and the stable sort below keeps that
  // order among forms of equal length, where it decides which of two overlapping forms wins.
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    for (std::string& f : SecretForms(s, true)) {
      if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
    }
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Each form works on the text that the longer ones have already changed. With just abcabc and
  // abcab, the text abcabcab becomes ***ab, and abcab then finds nothing.
  for (const std::string& f : forms) {
    std::string next;
    size_t prev = 0;
    // Searching on from prev, the end of the last match, rules out overlaps. A form must not be
    // empty, since find would return prev again and the loop would not end.
    for (size_t pos = text.find(f); pos != std::string::npos; pos = text.find(f, prev)) {
      next += text.substr(prev, pos - prev) + "***";
      prev = pos + f.size();
    }
    text = next + text.substr(prev);
  }
  return text;
}

TEST(SecretMasker, OnePassMatchesFormAfterForm) {
  // Many secrets whose forms overlap in every way: a value beginning, ending or sitting inside
  // another, and encoded forms of one holding another's value. The second list has no short
  // value, so the scan also skips ahead between occurrences.
  const std::vector<std::vector<std::string>> secretSets = {
      {"abcabc", "bcabca", "cab", "abcab", "YWJjYWJj", "a", "abc%20", "aaaaaaaa", "caba c", "bcab"},
      {"abcabc", "bcabca", "abcab", "YWJjYWJj", "aaaaaaaa", "caba c", "abc%20"},
  };
  // YWJj is base64 for abc and YWJjYWJj for abcabc, so the same text can be hit as a listed value
  // and as an encoded form of another.
  const std::vector<std::string> atoms = {"a", "b", "c", " ", "%20", "YWJj", "YWJjYWJj",
                                          "abcab", "\n", "ca", "aaaa", "xyz", "qq"};
  std::mt19937 rng(99);
  for (const auto& secrets : secretSets) {
    SecretMasker masker(secrets);
    SecretMasker::Scratch scratch;
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const int len = std::uniform_int_distribution<int>(1, 40)(rng);
      for (int k = 0; k < len; ++k) {
        text += atoms[std::uniform_int_distribution<size_t>(0, atoms.size() - 1)(rng)];
      }
      ASSERT_EQ(std::string(masker.Mask(text, scratch)), maskedInTurn(text, secrets))
          << "text: " << text;
    }
  }
}

TEST(SecretMasker, VeryLongSecretsUseTheCompactAutomaton) {
  // Long values with every printable byte: too many states for a full transition table.
  std::mt19937 rng(3);
  std::vector<std::string> secrets(3);
  for (std::string& s : secrets) {
    for (int k = 0; k < 10000; ++k) s += char(std::uniform_int_distribution<int>(0x21, 0x7e)(rng));
  }
  const std::string text = "x " + secrets[1] + " y " + base64("." + secrets[2]) + " z " +
                           secrets[0].substr(0, 100) + "\n";
  const std::string masked = MaskSecrets(text, secrets);
  // The dot shifts the secret by one byte, so the first two base64 characters depend on it and
  // stay: 8 characters of "x *** y ", those 2 and 3 asterisks make 13.
  EXPECT_EQ(masked.substr(0, 13), "x *** y " + base64("." + secrets[2]).substr(0, 2) + "***");
  EXPECT_EQ(masked.find(secrets[2].substr(0, 30)), std::string::npos);
  EXPECT_NE(masked.find(" z " + secrets[0].substr(0, 100) + "\n"), std::string::npos);
  // Of more than 23,000 characters 119 are left: 13 up to the second mask, 2 at the end of the
  // base64 text, 3 for " z ", 100 of the unfinished secret and the line feed.
  EXPECT_LT(masked.size(), 200u);
  EXPECT_EQ(std::string(SecretMasker(secrets).Mask(text, *std::make_unique<SecretMasker::Scratch>())),
            maskedInTurn(text, secrets));
}

TEST(StreamWriterAddSecrets, HeldTextIsMaskedWithTheLongerList) {
  StringWriter out;
  StreamWriter w(out, {"0123456789"});
  ASSERT_TRUE(w.Write("early tok123 done\n"));
  ASSERT_TRUE(w.Write("late tok1"));
  EXPECT_EQ(out.str(), "early tok123 done\n");
  // The held "late tok1" meets the new list when 23 arrives. The value has six characters, so its
  // base64 dG9rMTIz is masked as well; the empty string adds nothing.
  w.AddSecrets({"tok123", ""});
  ASSERT_TRUE(w.Write("23 and dG9rMTIz\n"));
  ASSERT_TRUE(w.Flush());
  // What was written before the secret was known stays as it was.
  EXPECT_EQ(out.str(), "early tok123 done\nlate *** and ***\n");
}

TEST(StreamWriterAddSecrets, SafeWhileOtherThreadsWrite) {
  StringWriter out;
  StreamWriter w(out, {"known-secret"});
  std::atomic<bool> added{false};
  std::atomic<int> written{0};
  std::atomic<int> firstAfter{-1};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Notes the first line whose write starts after AddSecrets has returned. Lines written
      // around the call may show the new value or not, but from this one on it has to be masked.
      if (added.load() && firstAfter.load() < 0) firstAfter = i;
      ASSERT_TRUE(w.Write("line " + std::to_string(i) + " known-secret new-secret-value\n"));
      written = i + 1;
    }
  });
  while (written.load() < 100) std::this_thread::yield();
  w.AddSecrets({"new-secret-value"});
  // Set after AddSecrets returns, not before; otherwise firstAfter could name a line that was
  // written with the old list.
  added = true;
  writer.join();
  ASSERT_TRUE(w.Flush());
  ASSERT_GE(firstAfter.load(), 0);
  // Once the new secret is masked it stays masked, and every line after the add masks it.
  const std::string& text = out.str();
  EXPECT_EQ(text.find("known-secret"), std::string::npos);
  const size_t firstMasked = text.find(" *** ***\n");
  ASSERT_NE(firstMasked, std::string::npos);
  EXPECT_EQ(text.find("new-secret-value", firstMasked), std::string::npos);
  const std::string lineAfter = "line " + std::to_string(firstAfter.load()) + " *** ***\n";
  EXPECT_NE(text.find(lineAfter), std::string::npos);
}

TEST(MaskSecrets, MasksRawTextWithoutCleaningIt) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // tok123456! has ten bytes, so 13 of its 16 base64 characters come from it alone. The next one,
  // Q, holds its last two bits and the padding follows, which leaves ***Q==.
  const std::vector<Case> cases = {
      {"escapes and control bytes stay", "a\x1b[0m tok123\r\n", {"tok123"}, "a\x1b[0m ***\r\n"},
      {"value with a crlf as it is", "k=l1\r\nl2-end", {"l1\r\nl2"}, "k=***-end"},
      {"value holding a colour code as it is", "v=ab\x1b[1mcdef", {"ab\x1b[1mcdef"}, "v=***"},
      {"encoded forms", "auth: Basic " + base64("tok123456!") + " and tok123456%21", {"tok123456!"},
       "auth: Basic ***Q== and ***"},
      {"nothing to mask", "plain text", {"other-secret"}, "plain text"},
      {"no secrets", "plain text", {}, "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.want) << c.name;
}

}  // namespace
}  // namespace vrk::logs

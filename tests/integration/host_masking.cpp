// host_masking.cpp - the example host's masking of secrets in the lines it
// prints (examples/host/host_secrets.h): every form a secret can take in a URL, a
// JSON text or a cut-off message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_secrets.h"

namespace {

// Plain ASCII, JSON's specials, non-ASCII (p\u00e4ssw\u00f6rd) and beyond U+FFFF
// (k U+1F600 y!).
const std::vector<std::string> kSecrets = {"wonderland", "babe19a5", "p\"w d/\\",
                                           "p\xC3\xA4ssw\xC3\xB6rd", "k\xF0\x9F\x98\x80y!"};

struct form_case {
  const char *text;
  const char *masked;
};

TEST(MaskSecrets, EveryFormOfASecretBecomesThreeStars) {
  const form_case cases[] = {
      {"tok=babe19a5&x=1", "tok=***&x=1"},
      {"tok=%62%61%62%65%31%39%61%35", "tok=***"},  // every byte, lower case hex
      {"tok=%62%61%62%65%31%39%41%35", "tok=%62%61%62%65%31%39%41%35"},  // %41 is "A": another text
      {"pw=%77%6F%6E%64%65%72%6C%61%6E%64", "pw=***"},                   // upper case hex
      {"pw=w%6fnd%65rland;", "pw=***;"},            // a mix of plain and encoded
      {"pw=%2577%256f%256e%2564erland", "pw=***"},  // encoded twice
      {"%22Pw%22%3A%22wonderland%22%7D", "%22Pw%22%3A%22***%22%7D"},
      {"{\"Pw\":\"p\\\"w d\\/\\\\\"}", "{\"Pw\":\"***\"}"},  // JSON escapes
      {"b=%7B%22Pw%22%3A%22p%5C%22w+d%5C%2F%5C%5C%22", "b=%7B%22Pw%22%3A%22***%22"},
      {"p\\u0022w\\u0020d/\\u005c", "***"},                          // \u escapes
      {"wonderlandwonderland babe19a5babe19a5", "*** ***"},          // neighbours merge
      {"answered HTTP 502: Pw=wonde", "answered HTTP 502: Pw=***"},  // cut off at the end
      {"Pw=wond", "Pw=***"},        // four bytes: the shortest start that is masked
      {"Pw=won", "Pw=won"},         // too short a start to tell
      {"pw=p\\u00e4ss", "pw=***"},  // cut off in an escaped spelling
      {"wonder land", "wonder land"},
      // \u escapes of any code point, in either hex case; pairs beyond U+FFFF
      {"Invalid password \"p\\u00e4ssw\\u00f6rd\"", "Invalid password \"***\""},
      {"p\\u00E4ssw\\u00F6rd", "***"},
      {"k\\ud83d\\ude00y!", "***"},
      {"k\\uD83D\\uDE00y\\u0021", "***"},
      {"p\\u00e4ssw%C3%B6rd", "***"},  // escaped and percent-encoded mixed
      {"password \"p  ssw  rd\" refused", "password \"***\" refused"},  // as the plug-in quotes it
      {"p%5Cu00e4ssw%5Cu00f6rd", "***"},                 // the escape itself percent-encoded
      {"p\\u00e5ssw\\u00f6rd", "p\\u00e5ssw\\u00f6rd"},  // another letter
      {"k\\ud83dy!", "k\\ud83dy!"},                      // half a pair is no character
      // HTML entities: numeric (decimal, hex in either case) and named
      {"&#112;&#228;ssw&#xf6;rd", "***"},
      {"&#X77;onderland", "***"},
      {"k&#128512;y&#33", "***"},
      {"p&quot;w d/\\", "***"},
      {"no secret here", "no secret here"},
      {"", ""},
  };
  for (const form_case &c : cases) EXPECT_EQ(mask_secrets_in(c.text, kSecrets), c.masked) << c.text;
}

// Letters whose UTF-8 lead byte uses every bit its length leaves for the
// code point (Cyrillic U+043F..U+044C: lead bytes D0 and D1; CJK U+8A9E:
// lead byte E8), escaped by a JSON or an HTML writer, and an apostrophe as
// the named reference of an XML or HTML writer.
TEST(MaskSecrets, EveryLeadByteAndApostropheInEscapes) {
  const std::vector<std::string> secrets = {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
                                            "\xE8\xAA\x9E\xE5\xBD\x99x\xE5\xAD\x97", "it's-me"};
  const form_case cases[] = {
      {"pw \\u043f\\u0430\\u0440\\u043e\\u043b\\u044c!", "pw ***!"},
      {"pw &#1087;&#1072;&#x440;&#X43E;&#1083;&#1100;", "pw ***"},
      {"pw \\u8a9e\\u5F59x\\u5b57", "pw ***"},
      {"pw &#35486;&#x5f59;x&#23383;", "pw ***"},
      {"pw \\u043f\\u0430\\u0440\\u043e\\u043b\\u044d",
       "pw \\u043f\\u0430\\u0440\\u043e\\u043b\\u044d"},
      {"pw it&apos;s-me", "pw ***"},
      {"pw it&APOS;s-me", "pw ***"},
      {"pw it%26apos%3Bs-me", "pw ***"},
      {"pw it&#39;s-me", "pw ***"},
  };
  for (const form_case &c : cases) EXPECT_EQ(mask_secrets_in(c.text, secrets), c.masked) << c.text;
}

TEST(MaskSecrets, OverlappingOccurrencesAndJoinedPartsGo) {
  EXPECT_EQ(mask_secrets_in("aaaaaaa", {"aaaa"}), "***");
  // The inner secret's replacement brings the outer one together.
  EXPECT_EQ(mask_secrets_in("xyinnerz", {"inner", "xy***z"}), "***");
  EXPECT_EQ(mask_secrets_in("a****b", {"****"}), "a***b");  // the stars it leaves are no secret
}

TEST(MaskSecrets, SecretsOfOneToThreeBytesStayAsTheyStand) {
  struct short_case {
    const char *text;
    std::vector<std::string> secrets;
    const char *masked;
  };
  const short_case cases[] = {
      {"/Users/AuthenticateByName", {"e"}, "/Users/AuthenticateByName"},
      {"{\"error\":\"Invalid password\"}", {"\"", "e", "or"}, "{\"error\":\"Invalid password\"}"},
      {"at abc and abcd", {"abc"}, "at abc and abcd"},
      {"at abc and abcd", {"abcd"}, "at abc and ***"},  // four bytes: the shortest masked
      {"a*b", {"*"}, "a*b"},
  };
  for (const short_case &c : cases)
    EXPECT_EQ(mask_secrets_in(c.text, c.secrets), c.masked) << c.text;
}

TEST(MaskSecrets, RemembersSecretsAndTheTokensOfUrls) {
  EXPECT_EQ(mask_secrets("k=0a1b2c3d4e"), "k=0a1b2c3d4e");
  secret_add("");
  secrets_from_url("http://h/Items?UserId=u1&API_KEY=0a1b%2B2c3d4e&X-Emby-Token=t+1x#frag");
  secrets_from_url("http://h/Items?name=visible&pw");
  EXPECT_EQ(mask_secrets("k=0a1b+2c3d4e u=u1 t=t 1x n=visible"), "k=*** u=u1 t=*** n=visible");
  EXPECT_EQ(mask_secrets("k=0a1b%2b2c3d4e"), "k=***");
}

}  // namespace

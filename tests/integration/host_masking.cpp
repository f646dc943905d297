// host_masking.cpp - the example host's masking of secrets in the lines it
// prints (examples/host/host_secrets.h): every form a secret can take in a URL, a
// JSON text or a cut-off message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_secrets.h"

namespace {

const std::vector<std::string> kSecrets = {"wonderland", "babe19a5", "p\"w d/\\"};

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
      {"Pw=won", "Pw=won"},                                          // too short a start to tell
      {"wonder land", "wonder land"},
      {"no secret here", "no secret here"},
      {"", ""},
  };
  for (const form_case &c : cases) EXPECT_EQ(mask_secrets_in(c.text, kSecrets), c.masked) << c.text;
}

TEST(MaskSecrets, OverlappingOccurrencesAndJoinedPartsGo) {
  EXPECT_EQ(mask_secrets_in("aaaaa", {"aaa"}), "***");
  // The inner secret's replacement brings the outer one together.
  EXPECT_EQ(mask_secrets_in("xyinnerz", {"inner", "xy***z"}), "***");
  EXPECT_EQ(mask_secrets_in("a*b", {"*"}), "a***b");
}

TEST(MaskSecrets, RemembersSecretsAndTheTokensOfUrls) {
  EXPECT_EQ(mask_secrets("k=0a1b2c3d4e"), "k=0a1b2c3d4e");
  secret_add("");
  secrets_from_url("http://h/Items?UserId=u1&API_KEY=0a1b%2B2c3d4e&X-Emby-Token=t+1#frag");
  secrets_from_url("http://h/Items?name=visible&pw");
  EXPECT_EQ(mask_secrets("k=0a1b+2c3d4e u=u1 t=t 1 n=visible"), "k=*** u=u1 t=*** n=visible");
  EXPECT_EQ(mask_secrets("k=0a1b%2b2c3d4e"), "k=***");
}

}  // namespace

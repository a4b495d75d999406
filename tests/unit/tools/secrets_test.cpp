#include "tools/vexreg/secrets.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/unit/framework/temp_registry.h"
#include "tests/unit/tools/made_object.h"
#include "tools/vexreg/values.h"

namespace vex {
namespace {

constexpr char kSecret[] = "s3cret-word";

TEST(Secrets, NoLineThatLetsSomebodyInKeepsItsValue) {
  // In every spelling that net-snmp takes, and in some that it does not.
  for (const std::string line :
       {"rocommunity s3cret-word",
        "rwcommunity s3cret-word 10.0.0.0/8 .1",
        "ROCommunity  s3cret-word default -V systemonly",
        "rocommunity6 s3cret-word",
        "rwcommunity6 \"s3cret-word\"",
        "\trocommunity\ts3cret-word",
        "rocommunity 's3cret-word'",
        "com2sec notConfigUser default s3cret-word",
        "com2sec6 -Cn context user ::/0 s3cret-word",
        "com2secunix user default s3cret-word",
        "trapsink 10.0.0.1 s3cret-word 162",
        "trap2sink 10.0.0.1 s3cret-word",
        "informsink 10.0.0.1 s3cret-word",
        "trapcommunity s3cret-word",
        "trapsess -v 2c -c s3cret-word 10.0.0.1",
        "trapsess -v 3 -u me -l authPriv -a SHA -A s3cret-word -X s3cret-word 10.0.0.1",
        "createUser me SHA s3cret-word AES s3cret-word",
        "createUser -e 0x80 me MD5 s3cret-word",
        "usmUser 1 3 0x80 0x6d65 0x6d65 NULL .1 s3cret-word .1 s3cret-word \"\"",
        "authcommunity log,execute s3cret-word",
        "defCommunity s3cret-word",
        "defPassphrase s3cret-word",
        "defAuthPassphrase s3cret-word",
        "defPrivPassphrase s3cret-word",
        "defAuthMasterKey s3cret-word",
        "defPrivLocalizedKey s3cret-word",
        "community s3cret-word",
        "proxy -v 2c -c s3cret-word 10.0.0.1 .1.3",
        "extend x /bin/tool --password s3cret-word",
        "exec x /bin/tool s3cret-word",
        "pass .1.3 /bin/tool s3cret-word",
        "smuxpeer .1.3 s3cret-word",
        "pass_persist .1.3 /bin/tool s3cret-word",
        "monitor -u me x s3cret-word",
        "[snmp] defCommunity s3cret-word",
        "[snmp]\ndefCommunity s3cret-word",
        "# rocommunity s3cret-word",
        "#rocommunity s3cret-word",
        "rocomunity s3cret-word",
        "rocommunity \\\n  s3cret-word",
        "roc\\\nommunity s3cret-word",
        "s3cret-word",
        "[s3cret-word",
        "rocommunity s3cret-word\r",
        "view all included .1 # s3cret-word",
        "view all included .1 #s3cret-word it's",
        "master agentx s3cret-word",
        "master agentx#s3cret-word",
        "agentXSocket /var/agentx/master # s3cret-word",
        "sysServices 72 \"s3cret-word\"",
        "view 'all s3cret-word included .1",
        "view all included .1 # s3cret-word\nrocommunity s3cret-word",
        "rocommunity s3cret\\-word",
        "rocommunity s3cret-word \\",
        "rocommunity \\\ns3cret-word\\",
        "master agentx s3cret-word and s3cret-word"}) {
    Secrets secrets;
    const std::string kept = WithoutSnmpSecrets(line + "\n", &secrets);
    EXPECT_EQ(kept.find(kSecret), std::string::npos) << line << ": " << kept;
    const std::string also = WithoutSnmpSecrets(line, &secrets);
    EXPECT_EQ(also.find(kSecret), std::string::npos) << line << ": " << also;
  }
}

TEST(Secrets, WhatTellsHowAgentsAreFoundStays) {
  Secrets secrets;
  EXPECT_EQ(WithoutSnmpSecrets("agentaddress 127.0.0.1,[::1]\n"
                               "master agentx\n"
                               "view systemonly included .1.3.6.1.4.1.4891\n"
                               "rocommunity public default -V systemonly\n"
                               "group readers v2c public\n",
                               &secrets),
            "agentaddress 127.0.0.1,[::1]\n"
            "master agentx\n"
            "view systemonly included .1.3.6.1.4.1.4891\n"
            "rocommunity (left out)\n"
            "group readers v2c (left out)\n");
  EXPECT_EQ(secrets, Secrets{"public"});
}

// What is taken for a secret is left out of every other text: an ordinary word must not be.
TEST(Secrets, OrdinaryWordsAreNone) {
  for (const auto &[line, expected] : std::map<std::string, Secrets>{
           {"trapsink 10.0.0.1", {}},
           {"trapsess -v 2c -c", {}},
           {"trapsess -c s3cret-word localhost default", {"s3cret-word"}},
           {"rocommunity s3cret\\-word localhost", {"s3cret-word"}},
           {"extend 10.0.0.1/8 -option abc", {}},
           {"master agentx one1 two2", {"one1", "two2"}},
           {"rocommunity", {}}}) {
    Secrets secrets;
    WithoutSnmpSecrets(line, &secrets);
    EXPECT_EQ(secrets, expected) << line;
  }
  Secrets secrets;
  EXPECT_EQ(WithoutSnmpSecrets("rocommunity\nrocommunity \n\n[snmp]\n", &secrets),
            "(left out)\nrocommunity (left out)\n\n[snmp]\n");
}

TEST(Secrets, AssignedOnesGo) {
  Secrets secrets;
  EXPECT_EQ(WithoutAssignedSecrets("ProductID=7\nAdminPassword=hunter22\nNAME=a", &secrets),
            "ProductID=7\nAdminPassword=\nNAME=a");
  EXPECT_EQ(secrets, Secrets{"hunter22"});
  // A line without a sign may have it anywhere.
  EXPECT_EQ(WithoutAssignedSecrets("Password hunter33\nName a\n", &secrets), "#\nName a\n");
  EXPECT_EQ(secrets.count("hunter33"), 1U);
}

// A community of two characters, or of digits, is one.
TEST(Secrets, CommunitiesAreSecretsHoweverShort) {
  for (const char *line :
       {"rocommunity 42", "com2sec user default 42", "trap2sink 10.0.0.1 42", "community 42",
        "defCommunity 42", "trapcommunity 42", "authcommunity log 42",
        "trapsess -v 2c -c 42 10.0.0.1", "proxy -v 2c -c42 10.0.0.1 .1.3"}) {
    Secrets secrets;
    EXPECT_EQ(WithoutSnmpSecrets(line, &secrets).find("42"), std::string::npos) << line;
    EXPECT_EQ(secrets.count("42"), 1U) << line;
    EXPECT_EQ(WithoutWords("42 is asked, 142 is not", secrets), "(left out) is asked, 142 is not");
  }
}

TEST(Secrets, WhatStandsBehindAValueGoes) {
  Secrets secrets;
  EXPECT_EQ(WithoutSnmpSecrets("view all included .1 80 # a comment\n"
                               "master agentx behind\n"
                               "master agentx\n",
                               &secrets),
            "view all included .1 80\n"
            "master agentx (left out)\n"
            "master agentx\n");
  EXPECT_EQ(secrets, Secrets{"behind"});
}

TEST(Secrets, MountOptionsGoButForReadOnly) {
  Secrets secrets;
  EXPECT_EQ(WithoutMountSecrets("//a/b /mnt cifs ro,username=me,password=s3cret 0 0\n"
                                "/dev/a\t/  ext4 rw,relatime,errors=remount-ro 0 0\n"
                                "https://me:s3cret@host/x /dav fuse rw,password=more 0 0\n"
                                "broken line\n\nx y z s3cret",
                                &secrets),
            "//a/b /mnt cifs ro 0 0\n"
            "/dev/a\t/  ext4 rw 0 0\n"
            "https://me:******@host/x /dav fuse rw 0 0\n"
            "broken line\n\nx y z rw");
  EXPECT_EQ(secrets, Secrets{"s3cret"});
  EXPECT_EQ(WithoutMountSecrets("", &secrets), "");
  EXPECT_EQ(WithoutMountSecrets("a b c \t\nd e f\t", &secrets), "a b c \t\nd e f\t");
}

// In as many characters, so that fields of a limited length are cut in the same place.
TEST(Secrets, PasswordsOfAddressesAreCovered) {
  for (const auto &[text, covered] : std::map<std::string, std::string>{
           {"https://me:s3cret@host/x on /dav", "https://me:******@host/x on /dav"},
           {"curlftpfs#ftp://me:s3/c@ret@host", "curlftpfs#ftp://me:********@host"},
           {"//me:s3cret@host/share", "//me:******@host/share"},
           {"me:s3cret@host:/x", "me:******@host:/x"},
           {"(\"https://me:s3cret@host\")", "(\"https://me:******@host\")"},
           {"two https://a:b@c http://d:ef@g", "two https://a:*@c http://d:**@g"},
           {"https://me@host:8080/x", "https://me@host:8080/x"},
           {"https://host:8080/x", "https://host:8080/x"},
           {"server:/export@1 //[::1]/x pool/data@snap",
            "server:/export@1 //[::1]/x pool/data@snap"},
           {"//[::1]:/x@1 [fe80::1]:x@1", "//[::1]:/x@1 [fe80::1]:x@1"},
           {"http://a:bc@d\x7Fhttp://e:fg@h", "http://a:**@d\x7Fhttp://e:**@h"},
           {"", ""}}) {
    Secrets secrets;
    EXPECT_EQ(WithoutAddressPasswords(text, &secrets), covered);
  }
  // A name that the agent has cut before the end of the password.
  Secrets secrets;
  const std::string cut = "https://me:" + std::string(85, 's') + "...";
  EXPECT_EQ(WithoutAddressPasswords(cut + " on /dav", &secrets),
            "https://me:" + std::string(85, '*') + "... on /dav");
  const std::string whole = "https://me:" + std::string(88, 's');
  EXPECT_EQ(WithoutAddressPasswords(whole + " on /dav", &secrets),
            "https://me:" + std::string(88, '*') + " on /dav");
}

TEST(Secrets, AssignmentsInTextsAreLeftOut) {
  for (const auto &[text, kept] : std::map<std::string, std::string>{
           {"tried password=s3cret, failed", "tried password=(left out), failed"},
           {"PassPhrase = \"s3 cret\" was", "PassPhrase = \"(left out)\" was"},
           {"authToken='s3cret'", "authToken='(left out)'"},
           {"api-key=s3cret&x=1", "api-key=(left out)&x=1"},
           {"password: s3cret", "password: (left out)"},
           {R"x({"db_password": "s3cret"})x", R"x({"db_password": "(left out)"})x"},
           {R"x([{"message": "password=\"s3 cret\" x"}])x",
            R"x([{"message": "password=\"(left out)\" x"}])x"},
           {"run x --password s3cret -v", "run x --password (left out) -v"},
           {"ends with password=", "ends with password="},
           {"ends with password", "ends with password"},
           {"ends with --password", "ends with --password"},
           {"run x --password=s3cret -v", "run x --password=(left out) -v"},
           {"password=s3cret\nnext line", "password=(left out)\nnext line"},
           {"community: vexhostd.conf has none", "community: vexhostd.conf has none"},
           {"Unknown token: rocomunity.", "Unknown token: rocomunity."},
           {"x=1 y: 2", "x=1 y: 2"}}) {
    EXPECT_EQ(WithoutSecrets(text, {}), kept);
  }
  EXPECT_EQ(WithoutSecrets("public http://a:b@c token=d", {"public"}),
            "(left out) http://a:*@c token=(left out)");
}

TEST(Secrets, AreFoundInOtherTexts) {
  const Secrets secrets = {"public", "s3cret-word", "a"};
  EXPECT_EQ(WithoutWords("public: not publicly, 's3cret-word' a", secrets),
            "(left out): not publicly, '(left out)' (left out)");
  EXPECT_EQ(WithoutWords("", secrets), "");
  // One that ends in a sign of its own has no word's end to look for.
  EXPECT_EQ(WithoutWords("a-b-c", {"", "-b-"}), "a(left out)c");
}

// An object's file stays one that can be read, in both of its states.
TEST(Secrets, ObjectsLoseThePasswordsOfAddresses) {
  const TempRegistry registry;
  ObjectFileWriter writer("host/mount.1", registry.root());
  for (const char *device : {"https://me:s3cret@host/x", "https://me:0ther@host/x"}) {
    const FileObject object = MadeObject({Text("tlxHoMountDevice", 256, device), Int("n", 3)});
    writer.SetLayout(object.variables, static_cast<uint32_t>(object.data.size()));
    const std::vector<uint16_t> lengths(object.variables.size());
    ASSERT_EQ(writer.Publish(object.data.data(), lengths.data()), 0);
  }
  const std::vector<uint8_t> bytes = ReadBytes(registry.Path("host/mount.1"));
  Secrets secrets;
  const std::string covered =
      ObjectFileWithoutPasswords(std::string(bytes.begin(), bytes.end()), &secrets);
  for (const char *secret : {"s3cret", "0ther"}) {
    EXPECT_EQ(covered.find(secret), std::string::npos);
    EXPECT_EQ(secrets.count(secret), 1U);
  }
  const auto device = [&] {
    const auto object = ReadObjectFile("host/mount.1", registry.root());
    return object ? std::string(BytesOf(*object, object->variables[0]).value_or("")) : "";
  };
  WriteBytes(registry.Path("host/mount.1"), {covered.begin(), covered.end()});
  EXPECT_EQ(device().c_str(), std::string("https://me:*****@host/x"));
  // Bytes that are no text stay, whatever they look like.
  ObjectFileWriter other("host/octets", registry.root());
  const FileObject octets = MadeObject({Octets("o", 20, "//me:s3cret@host/x")});
  other.SetLayout(octets.variables, static_cast<uint32_t>(octets.data.size()));
  const uint16_t length = 18;
  ASSERT_EQ(other.Publish(octets.data.data(), &length), 0);
  const std::vector<uint8_t> whole = ReadBytes(registry.Path("host/octets"));
  EXPECT_EQ(ObjectFileWithoutPasswords({whole.begin(), whole.end()}, &secrets),
            std::string(whole.begin(), whole.end()));
  // The second state cut off: what is left of it is covered, too, and the first can be read.
  for (const size_t less : {16U, 8U}) {
    const std::string cut(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(less));
    const std::string clean = ObjectFileWithoutPasswords(cut, &secrets);
    EXPECT_EQ(clean.size(), cut.size());
    for (const char *secret : {"s3cret", "0ther"}) {
      EXPECT_EQ(clean.find(secret), std::string::npos) << less;
    }
    WriteBytes(registry.Path("host/mount.1"), {clean.begin(), clean.end()});
    EXPECT_EQ(device().c_str(), std::string("https://me:******@host/x"));
  }
  // What was damaged stays so, and loses them, too.
  std::string damaged(bytes.begin(), bytes.end());
  damaged[60] ^= 1;
  EXPECT_EQ(ObjectFileWithoutPasswords(damaged, &secrets).find("s3cret"), std::string::npos);
  EXPECT_EQ(ObjectFileWithoutPasswords("//a:s3cret@b", &secrets), "//a:******@b");
}

TEST(Secrets, ObjectsAreCoveredWithinTheirBounds) {
  FileObject object = MadeObject({Text("a", 24, "https://me:s3cret@host/x"), Int("n", 3),
                                  Octets("o", 20, "//me:s3cret@host/x")});
  const std::vector<uint8_t> before = object.data;
  FileObject outside = object;
  outside.variables[0].offset = static_cast<uint32_t>(outside.data.size() + 1);
  CoverPasswords(&outside);
  EXPECT_EQ(outside.data, before);
  outside.variables[0].offset = static_cast<uint32_t>(outside.data.size() - 1);
  CoverPasswords(&outside);
  EXPECT_EQ(outside.data, before);
  CoverPasswords(&object);
  EXPECT_EQ(std::string(BytesOf(object, object.variables[0]).value_or("")),
            "https://me:******@host/x");
  EXPECT_EQ(object.data.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin() + 24, before.end(), object.data.begin() + 24));
}

}  // namespace
}  // namespace vex

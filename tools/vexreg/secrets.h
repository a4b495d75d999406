// What must not leave the host with its configuration. Pure.
#ifndef VEX_TOOLS_VEXREG_SECRETS_H
#define VEX_TOOLS_VEXREG_SECRETS_H

#include <set>
#include <string>
#include <string_view>

#include "framework/registry/registry_file.h"

namespace vex {

// Words that were left out: they are looked for in other texts as well.
using Secrets = std::set<std::string, std::less<>>;

inline constexpr char kLeftOut[] = "(left out)";

// A net-snmp configuration file with nothing of the lines that may give a community, a user's key
// or a command: the tokens whose values are harmless keep them, every other one stands with its
// value left out, whatever its spelling; comments go, and so does what stands behind a value. The
// words left out are added to the secrets: communities all, others where they are long enough to be
// told from an ordinary word.
std::string WithoutSnmpSecrets(std::string_view text, Secrets *secrets);

// A file of KEY=VALUE lines with the values of keys left out that sound like a secret's.
std::string WithoutAssignedSecrets(std::string_view text, Secrets *secrets);

// A mount table with the options of each mount left out, but for whether it is read-only: some have
// passwords, and the agent reads no other. Passwords in the sources are covered, as below.
std::string WithoutMountSecrets(std::string_view table, Secrets *secrets);

// A text with the passwords of addresses in it (https://user:password@host) covered by as many
// asterisks: what is cut at a length is cut at the same place.
std::string WithoutAddressPasswords(std::string text, Secrets *secrets);

// The bytes of an object's file with the passwords of addresses covered, and with the checksums of
// those bytes where they were right before. Bytes that are no object's lose them, too.
std::string ObjectFileWithoutPasswords(std::string bytes, Secrets *secrets);

// The same of an object as it was read.
void CoverPasswords(FileObject *object);

// Any text without the words that are secrets, and what stands for them.
std::string WithoutWords(std::string_view text, const Secrets &secrets);

// A text for people, as a log, without these secrets, passwords of addresses, and what is assigned
// to names that sound like a secret's (password=...).
std::string WithoutSecrets(std::string_view text, const Secrets &secrets);

}  // namespace vex

#endif

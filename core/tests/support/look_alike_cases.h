// One table of Reply-To addresses that read like the user's, a contact's or
// an accepted sender's and must name nobody, and one of addresses that must
// keep their name, for every way of naming a sender: the store's address_of,
// the contacts read once for a listing (client::SenderNames, describe), and
// the application's judgement of a reply-to (accept, block, reply).
// Header-only.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"
#include "crypto.h"

namespace look_alike {

// Whose key signs a message or is stored with a contact; each test maps
// these to keys of its own.
enum class Who { Stranger, User, Carol, Bob, Dave, Erin, Frank, Alice, Mallory };

struct Contact {
    std::string address;  // as stored
    Who who;
};

// Every case binds the user to this address.
inline const std::string USER = "me@mail.example";

// The contacts that the refused hints try to pass for. Dave's address is
// stored with its default port written out; Erin's server is an IPv6
// address, Frank's an IPv4 address.
inline std::vector<Contact> contacts() {
    return {{"carol@bank.example", Who::Carol},
            {"bob@box.example", Who::Bob},
            {"dave@pay.example:1961", Who::Dave},
            {"erin@[2001:db8::1]", Who::Erin},
            {"frank@127.0.0.1:4000", Who::Frank}};
}

// The senders the user accepted from Requests, with the key they signed
// with then, in every case: no contact holds alice's address; mallory was
// accepted under bob's before bob became a contact, and that name is bob's,
// under a look-alike of carol's before carol became one, which is hers, and
// under frank's while the user took mallory's key for frank's (replaced()).
inline std::vector<Contact> accepted() {
    return {{"alice@127.0.0.1", Who::Alice},
            {"bob@box.example", Who::Mallory},
            {"carol@bank.exampIe", Who::Mallory},
            {"frank@127.0.0.1:4000", Who::Mallory}};
}

// Keys that a contact held before its key now, in every case, each kept in
// its history as a key that an import replaced (no rotation of the
// contact's own): the user had taken mallory's key for frank's, until the
// import of frank's own.
inline std::vector<Contact> replaced() { return {{"frank@127.0.0.1:4000", Who::Mallory}}; }

// A hint, written as user@host[:port], sent as a Reply-To carrying the
// signer's own key.
struct Refused {
    const char* what;
    std::string hint;
    Who signer = Who::Stranger;
};

// Each names nobody and vouches for nothing, beside USER and contacts().
inline std::vector<Refused> refused() {
    return {
        {"capital I for l in the user's host", "me@maiI.example"},
        {"capital I for l in a contact's host", "carol@bank.exampIe"},
        {"Greek capitals", "bob@\u0392\u039f\u03a7.example"},
        {"Cyrillic capitals", "bob@\u0412\u041e\u0425.example"},
        {"Greek and Cyrillic capitals in the user's host", "me@\u039c\u0391IL.example"},
        {"full-width letters", "carol@\uff42\uff41\uff4e\uff4b.example"},
        {"full-width capitals", "carol@\uff22\uff21\uff2e\uff2b.example"},
        {"0 for o in the user name", "b0b@box.example"},
        {"0 for o in the host", "bob@b0x.example"},
        {"a Braille blank after a contact's host", "bob@box.example\u2800"},
        {"a Braille blank in a free address", "sam@free.example\u2800"},
        {"the default port left in the host", "carol@bank.example:1961:1961"},
        {"the default port left in the user's host", "me@mail.example:1961:1961"},
        {"a contact stored with the default port, written without", "dave@pay.example"},
        {"another name left in the host with a port", "sam@free.example:2000:2000"},
        {"a Cyrillic letter among Latin ones", "carol@b\u0430nk.example"},
        {"scripts mixed in a label of a free address", "sam@fr\u0435e.example"},
        {"the user's own key on a contact's look-alike", "carol@Bank.example", Who::User},
        // Hosts that browsers would not show as written.
        {"an i carrying a combining dot above", "me@mai\u0307l.example"},
        {"a dotless i carrying a combining dot above", "me@ma\u0131\u0307l.example"},
        {"a j carrying a combining dot above", "sam@j\u0307ay.example"},
        {"a middle dot for a dot", "bob@box\u00b7example"},
        {"a katakana middle dot for a dot", "bob@box\u30fbexample"},
        {"an empty label", "bob@box.example.."},
        {"a label that begins with a combining mark", "bob@\u0307box.example"},
        {"a right-to-left label that begins with its digits", "sam@1\u05d0\u05d1\u05d2.example"},
        {"a label of 64 bytes", "sam@" + std::string(64, 'a') + ".example"},
        {"a host of 254 bytes", "sam@" + std::string(61, 'a') + "." + std::string(61, 'b') + "." +
                                    std::string(61, 'c') + "." + std::string(60, 'd') + ".example"},
        {"a contact's IPv6 address written otherwise", "erin@2001:0db8:0:0::1:1961"},
        // Every spelling of an IPv4 address that the resolver reads as the
        // contact's.
        {"a contact's IPv4 address with an octet zero-padded", "frank@127.0.0.01:4000"},
        {"a contact's IPv4 address in octets of three digits", "frank@127.000.000.001:4000"},
        {"a contact's IPv4 address in two parts", "frank@127.1:4000"},
        {"a contact's IPv4 address with a hexadecimal octet", "frank@0x7f.0.0.1:4000"},
        {"a contact's IPv4 address with an octal octet", "frank@0177.0.0.1:4000"},
        {"a contact's IPv4 address as one number", "frank@2130706433:4000"},
        {"a contact's IPv4 address mapped into IPv6", "frank@[::ffff:127.0.0.1]:4000"},
        {"a contact's IPv4 address mapped into IPv6 in hexadecimal", "frank@::ffff:7f00:1:4000"},
        {"a contact's IPv4 address with a final dot", "frank@127.0.0.1.:4000"},
        // An accepted sender is known as a contact is.
        {"an accepted sender's address under another key", "alice@127.0.0.1"},
        {"an accepted sender's address spelled otherwise", "alice@0x7F000001"},
        {"an accepted sender's address with a full-width digit", "alice@127.0.0.\uff11"},
        // A name is held by one key at a time.
        {"an acceptance under a contact's address with another key", "bob@box.example", Who::Mallory},
        {"an acceptance under a look-alike of a contact's address with another key", "carol@bank.exampIe",
         Who::Mallory},
        {"an acceptance under a contact's address with another key, spelled otherwise", "bob@BOX.example.",
         Who::Mallory},
        {"an acceptance holding a key that a contact's import replaced", "frank@127.0.0.1:4000", Who::Mallory},
        {"a contact's IPv4 address with a long run of leading zeros",
         "frank@127.0.0." + std::string(59, '0') + "1:4000"},
        {"a contact's IPv4 address with an octal octet behind a long run of zeros",
         "frank@" + std::string(59, '0') + "0177.0.0.1:4000"},
        {"a contact's IPv4 address mapped into IPv6 with a zone", "frank@::ffff:127.0.0.1%0:4000"},
    };
}

// A hint that keeps its name: signed by `signer`, with these contacts stored
// beside USER, it names `named`.
struct Kept {
    const char* what;
    std::vector<Contact> contacts;
    Who signer;
    std::string hint;
    std::string named;
};

inline std::vector<Kept> kept() {
    const std::vector<Contact> usual = contacts();
    return {
        {"a contact stored with capitals", {{"carol@Bank.example", Who::Carol}}, Who::Carol, "carol@bank.example",
         "carol@Bank.example"},
        {"a contact stored with a final dot", {{"carol@bank.example.", Who::Carol}}, Who::Carol,
         "carol@bank.example", "carol@bank.example."},
        {"a contact stored with the default port written out", usual, Who::Dave, "dave@pay.example",
         "dave@pay.example:1961"},
        {"a contact's key with the default port left in the host", usual, Who::Dave, "dave@pay.example:1961:1961",
         "dave@pay.example:1961"},
        {"the user beside a contact that reads like the user", {{"me@maiI.example", Who::Dave}}, Who::User,
         "me@mail.example", "me@mail.example"},
        {"two look-alike contacts: the first by its key",
         {{"carol@bank.example", Who::Carol}, {"carol@Bank.example", Who::Dave}}, Who::Carol, "carol@bank.example",
         "carol@bank.example"},
        {"two look-alike contacts: the second by its key",
         {{"carol@bank.example", Who::Carol}, {"carol@Bank.example", Who::Dave}}, Who::Dave, "carol@Bank.example",
         "carol@Bank.example"},
        {"a host in Cyrillic alone", usual, Who::Stranger, "ivan@\u043f\u043e\u0447\u0442\u0430.\u0440\u0444",
         "ivan@\u043f\u043e\u0447\u0442\u0430.\u0440\u0444"},
        {"a Greek label beside a Latin one", usual, Who::Stranger,
         "nikos@\u03c0\u03b1\u03c1\u03ac\u03b4\u03b5\u03b9\u03b3\u03bc\u03b1.example",
         "nikos@\u03c0\u03b1\u03c1\u03ac\u03b4\u03b5\u03b9\u03b3\u03bc\u03b1.example"},
        {"Han with Hiragana in one label", usual, Who::Stranger, "sam@\u4f8b\u3048.jp", "sam@\u4f8b\u3048.jp"},
        {"Latin letters with accents", usual, Who::Stranger, "sam@b\u00fccher.example", "sam@b\u00fccher.example"},
        {"an IPv4 address with a port", usual, Who::Stranger, "sam@127.0.0.1:2000", "sam@127.0.0.1:2000"},
        {"an IPv6 address with a port", usual, Who::Stranger, "sam@::1:2000", "sam@::1:2000"},
        {"an IPv6 address in brackets", usual, Who::Stranger, "sam@[::1]:2000", "sam@[::1]:2000"},
        {"a contact's host at another port", usual, Who::Stranger, "carol@bank.example:2000",
         "carol@bank.example:2000"},
        {"the default port written out on a free address", usual, Who::Stranger, "sam@free.example:1961",
         "sam@free.example"},
        {"right-to-left letters followed by digits", usual, Who::Stranger, "sam@\u05d0\u05d1\u05d2\u0031.example",
         "sam@\u05d0\u05d1\u05d2\u0031.example"},
        {"a contact's IPv6 address written otherwise, under its key", usual, Who::Erin,
         "erin@[2001:db8:0::0001]:1961", "erin@[2001:db8::1]"},
        {"a contact's IPv4 address, under its key", usual, Who::Frank, "frank@127.0.0.1:4000",
         "frank@127.0.0.1:4000"},
        {"a contact's IPv4 address written otherwise, under its key", usual, Who::Frank, "frank@127.1:4000",
         "frank@127.0.0.1:4000"},
        {"an accepted sender under the key it was accepted with", usual, Who::Alice, "alice@127.0.0.1",
         "alice@127.0.0.1"},
        {"an accepted sender's address written otherwise, under its key", usual, Who::Alice,
         "alice@[::ffff:7f00:1]:1961", "alice@127.0.0.1"},
        {"another user at an accepted sender's server", usual, Who::Stranger, "sam@127.0.0.1", "sam@127.0.0.1"},
        {"an accepted sender keeps the name it was accepted under", usual, Who::Alice, "sam@free.example",
         "alice@127.0.0.1"},
        {"a contact's IPv4 address with a long run of leading zeros, under its key", usual, Who::Frank,
         "frank@127.0.0." + std::string(59, '0') + "1:4000", "frank@127.0.0.1:4000"},
    };
}

// The Reply-To of a message that carries the hint with this key.
inline std::string reply_to(const std::string& hint, const Key32& key) {
    return "pliv://" + hint + "/" + crypto::b32(key);
}

}  // namespace look_alike

/*
 * Stores a name and a description in memory as plain text and in archives scrambled. A record is
 * three integers followed by the scrambled name and the scrambled description, and loading must
 * consume them in that same order. Both directions go through the virtual getters, setters and
 * scramble pair, so a derived class that overrides one of them also changes what its record holds.
 */
#include "toolkit/core/object.h"

#include <new>

int CKVR_Object::CreateInto(CKVR_ObjectCollection& collection) {
  auto* object = new (std::nothrow) CKVR_Object();
  if (object == nullptr) return -1;
  return collection.AddObject(object);
}

int CKVR_Object::Serialize(platform::Archive& ar) {
  if (ar.IsStoring()) {
    const std::string name = GetName();
    const std::string description = GetDescription();
    ar.WriteInt32(0);
    ar.WriteInt32(1);
    ar.WriteInt32(0);
    ar.WriteString(ScrambleString(name));
    ar.WriteString(ScrambleString(description));
  } else {
    // The header values are not checked, so records written with other values still load.
    ar.ReadInt32();
    ar.ReadInt32();
    ar.ReadInt32();
    // Both strings are read before either is set: data ending early leaves the object as it was.
    std::string name = ar.ReadString();
    std::string description = ar.ReadString();
    SetName(UnscrambleString(std::move(name)));
    SetDescription(UnscrambleString(std::move(description)));
  }
  return 1;
}

int CKVR_Object::SetDescription(std::string description) {
  m_strDescription = std::move(description);
  return 1;
}

int CKVR_Object::SetName(std::string name) {
  m_strName = std::move(name);
  return 1;
}

std::string CKVR_Object::GetName() {
  return m_strName;
}

std::string CKVR_Object::GetDescription() {
  return m_strDescription;
}

std::string CKVR_Object::UnscrambleString(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(c) + kScrambleAddend) ^
                          kScrambleMask);
  }
  return s;
}

// Undone by UnscrambleString, which runs the two steps backwards, wrapping modulo 256. For example
// 0x80 becomes 0x25 after the XOR and 0xE9 after the subtraction; adding 0x3C gives 0x125, cut to
// 0x25, and the XOR restores 0x80.
std::string CKVR_Object::ScrambleString(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(
        static_cast<uint8_t>((static_cast<uint8_t>(c) ^ kScrambleMask) - kScrambleAddend));
  }
  return s;
}

// The root of the toolkit's class family: a name, a description, the archive base record, the
// string scramble pair and the CreateInto factory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/archive.h"

class CKVR_Object;

// Whatever receives the objects that CreateInto makes; it takes ownership.
class CKVR_ObjectCollection {
 public:
  virtual ~CKVR_ObjectCollection() = default;
  virtual int AddObject(CKVR_Object* object) = 0;
};

// The scramble pair every toolkit archive writer and reader uses:
// stored byte = ((b XOR mask) - addend) mod 256.
inline constexpr uint8_t kScrambleMask = 0xA5;
inline constexpr uint8_t kScrambleAddend = 0x3C;

class CKVR_Object {
 public:
  CKVR_Object() = default;
  CKVR_Object(const CKVR_Object&) = delete;
  CKVR_Object& operator=(const CKVR_Object&) = delete;

  // Virtual operations, in table order; derived classes continue after the destructor.
  virtual int CreateInto(CKVR_ObjectCollection& collection);
  virtual int Serialize(platform::Archive& ar);
  virtual int SetDescription(std::string description);
  virtual int SetName(std::string name);
  virtual std::string GetName();
  virtual std::string GetDescription();
  virtual std::string UnscrambleString(std::string s);
  virtual std::string ScrambleString(std::string s);
  virtual ~CKVR_Object() = default;

  std::string m_strName;
  std::string m_strDescription;
};

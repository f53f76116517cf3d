#include "toolkit/core/object.h"

int CKVR_Object::CreateInto(CKVR_ObjectCollection&) {
  return -1;
}
int CKVR_Object::Serialize(platform::Archive&) {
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
  return s;
}
std::string CKVR_Object::ScrambleString(std::string s) {
  return s;
}

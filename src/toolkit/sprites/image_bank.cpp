#include "toolkit/sprites/image_bank.h"

#include <climits>
#include <new>

#include "toolkit/holder/bitmap_generic.h"

CKVR_SimpleImageBank::CKVR_SimpleImageBank() = default;
CKVR_SimpleImageBank::~CKVR_SimpleImageBank() = default;

CKVR_BitmapGeneric* CKVR_SimpleImageBank::GetImage(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_images.size()) return nullptr;
  return m_images[index].get();
}

const CKVR_Animation* CKVR_SimpleImageBank::GetAnimation(int number) {
  if (number < 0 || static_cast<size_t>(number) >= m_animations.size()) return nullptr;
  return &m_animations[number];
}

int CKVR_SimpleImageBank::AddImage(std::unique_ptr<CKVR_BitmapGeneric> image) {
  if (m_images.size() >= static_cast<size_t>(INT_MAX)) return -1;
  try {
    m_images.push_back(std::move(image));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int>(m_images.size()) - 1;
}

int CKVR_SimpleImageBank::AddAnimation(CKVR_Animation animation) {
  if (m_animations.size() >= static_cast<size_t>(INT_MAX)) return -1;
  try {
    m_animations.push_back(std::move(animation));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int>(m_animations.size()) - 1;
}

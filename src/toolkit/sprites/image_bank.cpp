/*
 * Keeps images and animation records in two append-only vectors, so a position handed out by an
 * Add method stays valid for the bank's life.
 */
#include "toolkit/sprites/image_bank.h"

#include <climits>
#include <new>

#include "toolkit/holder/bitmap_generic.h"

namespace {

// Appends item and returns its index, or -1 when memory runs out or indexes would not fit.
template <class T>
int Append(std::vector<T>& items, T item) {
  if (items.size() >= static_cast<size_t>(INT_MAX)) return -1;
  try {
    items.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    // The item still belongs to the parameter here, so an image that could not be added is
    // destroyed on return.
    return -1;
  }
  return static_cast<int>(items.size()) - 1;
}

}  // namespace

CKVR_SimpleImageBank::CKVR_SimpleImageBank() = default;
// Defined where CKVR_BitmapGeneric is complete, which deleting the held images requires.
CKVR_SimpleImageBank::~CKVR_SimpleImageBank() = default;

CKVR_BitmapGeneric* CKVR_SimpleImageBank::GetImage(int index) {
  if (index < 0 || static_cast<size_t>(index) >= m_images.size()) return nullptr;
  return m_images[index].get();
}

const CKVR_Animation* CKVR_SimpleImageBank::GetAnimation(int number) {
  if (number < 0 || static_cast<size_t>(number) >= m_animations.size()) return nullptr;
  // Points into the vector: a later AddAnimation may reallocate it and invalidate this pointer.
  return &m_animations[number];
}

int CKVR_SimpleImageBank::AddImage(std::unique_ptr<CKVR_BitmapGeneric> image) {
  return Append(m_images, std::move(image));
}

int CKVR_SimpleImageBank::AddAnimation(CKVR_Animation animation) {
  return Append(m_animations, std::move(animation));
}

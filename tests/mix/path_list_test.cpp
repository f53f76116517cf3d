/*
 * Feeds drops built from string lists into a path list and checks what it returns, what it stores
 * and how its storage grows. Later drops append to earlier ones, and empty items are left out
 * while duplicates and folders stay.
 */
#include "mix/path_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Paths(const CKVR_PathList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i).m_strPath);
  return out;
}

TEST(PathList, KeepsTheOrderAndSkipsEmptyItems) {
  CKVR_PathList list;
  const platform::DropHandle drop({"/b/2.jpg", "", "/a/1.png", "/a/1.png", "/folder"});
  EXPECT_EQ(list.AddDroppedFiles(drop), 1);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/b/2.jpg", "/a/1.png", "/a/1.png", "/folder"}));
  // A later drop appends.
  EXPECT_EQ(list.AddDroppedFiles(platform::DropHandle({"/c"})), 1);
  EXPECT_EQ(list.GetCount(), 5);
  EXPECT_EQ(list.GetAt(4).m_strPath, "/c");
}

TEST(PathList, EmptyDropReturnsZero) {
  CKVR_PathList list;
  EXPECT_EQ(list.AddDroppedFiles(platform::DropHandle()), 0);
  EXPECT_EQ(list.GetCount(), 0);
  // The result tells whether the drop had items, not whether a path was stored: two empty strings
  // give 1 and leave the list empty.
  EXPECT_EQ(list.AddDroppedFiles(platform::DropHandle({"", ""})), 1);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(PathList, LongPathsAreNotCut) {
  const std::string longPath = "/" + std::string(5000, 'p') + ".bmp";
  CKVR_PathList list;
  ASSERT_EQ(list.AddDroppedFiles(platform::DropHandle({longPath})), 1);
  EXPECT_EQ(list.GetAt(0).m_strPath, longPath);
}

// Room for one, then 20 more whenever the array is full: reallocations at the 2nd and the
// 22nd append for a drop of 25.
TEST(PathList, StorageGrowsInStepsOfTwenty) {
  CKVR_PathList list;
  std::vector<size_t> capacities;
  for (int i = 0; i < 25; ++i) {
    list.AddDroppedFiles(platform::DropHandle({"/f" + std::to_string(i)}));
    capacities.push_back(list.m_paths.capacity());
  }
  // Index i holds the capacity after i + 1 appends. The 21st append (i = 20) fills the 21 places,
  // and the 22nd (i = 21) raises them to 41.
  EXPECT_EQ(capacities[0], 1u);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(capacities[i], 21u) << i;
  for (int i = 21; i < 25; ++i) EXPECT_EQ(capacities[i], 41u) << i;

  CKVR_PathList once;
  std::vector<std::string> items;
  for (int i = 0; i < 25; ++i) items.push_back("/g" + std::to_string(i));
  // A single drop of 25 must end at 1 + 20 + 20 = 41 places too, so its item count must not be
  // used to reserve exactly 25.
  once.AddDroppedFiles(platform::DropHandle(items));
  EXPECT_EQ(once.GetCount(), 25);
  EXPECT_EQ(once.m_paths.capacity(), 41u);
  EXPECT_EQ(Paths(once), items);
}

}  // namespace

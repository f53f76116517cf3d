#include "support/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/argb_image.h"
#include "platform/types.h"

namespace test_support {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WritePng(const std::filesystem::path& path, int width, int height,
              const std::function<uint32_t(int x, int y)>& colour) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(width, height);
  ASSERT_TRUE(image);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image->Row(y)[x] = 0xFF000000u | colour(x, y);
  }
  const platform::ImageEncoder* png = platform::FindImageEncoder("image/png");
  ASSERT_NE(png, nullptr);
  ASSERT_TRUE(platform::EncodeImageFile(*image, path.string(), *png)) << platform::LastError();
}

TempDir::TempDir(const std::string& stem) {
  std::string templ = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // Folders a test made read-only are opened up first, or their files could not go.
  std::error_code ec;
  namespace fs = std::filesystem;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

}  // namespace test_support

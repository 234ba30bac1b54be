/*
 * Checks that only the two exact words select a surface kind and that the error quotes the
 * rejected text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "adapters/editor_surface/editor_surface.hpp"

namespace editor_surface {
namespace {

TEST(SurfaceKind, OnlyTheExactWordsSelectAKind) {
    EXPECT_EQ(parse_surface_kind("default"), SurfaceKind::Default);
    EXPECT_EQ(parse_surface_kind("win32"), SurfaceKind::Win32);
    for (const char* bad : {"Win32", "WIN32", " win32", "win32 ", "Default", ""}) {
        auto k = parse_surface_kind(bad);
        ASSERT_FALSE(k) << bad;
        EXPECT_EQ(k.error(), "unknown editor surface " + std::string(bad) + " (default, win32)");
    }
    // The two spaces are intended: the empty text stands between them.
    EXPECT_EQ(parse_surface_kind("").error(), "unknown editor surface  (default, win32)");
}

}  // namespace
}  // namespace editor_surface

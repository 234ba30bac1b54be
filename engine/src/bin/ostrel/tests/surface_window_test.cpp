// The two editor surfaces against a real X server.
#include <gtest/gtest.h>

#include "adapters/editor_surface/default_surface.hpp"
#include "adapters/editor_surface/win32_surface.hpp"
#include "bin/ostrel/tests/ostrel_harness.hpp"

namespace ostrel_test {
namespace {

using editor_surface::Size;

// Pumps until the condition holds (or a few seconds passed).
bool pumped_until(editor_surface::EditorSurface& s, const std::function<bool()>& ok) {
    // The condition is tested after the pump, so it sees the state which that pump has just
    // updated.
    return eventually([&] {
        s.pump();
        return ok();
    });
}

TEST(DefaultSurfaceWindow, SizesComeBackOnlyFromTheUser) {
    Xvfb x;
    // 144 dpi against the usual 96 gives the 1.5 expected below. It is set before the surface is
    // made.
    x.set_dpi(144);
    auto made = default_surface::run_default_surface("Editor", 150, 100);
    ASSERT_TRUE(made) << made.error();
    auto& s = **made;
    // The request of 150 by 100 is raised to a floor of 200 by 150. It is not multiplied by the
    // scale, which would give 225 by 150.
    EXPECT_EQ(s.state().inner_size, (Size{200, 150}));
    EXPECT_EQ(s.scale_factor(), 1.5);
    EXPECT_EQ(s.take_scale_change(), std::nullopt);
    const ::Window w = static_cast<::Window>(s.parent_window());
    EXPECT_TRUE(eventually([&] { return x.size_of(w) == Xvfb::Geometry{200, 150}; }));

    // One side that is zero or negative voids the whole call: the height of 300 is not applied
    // either.
    s.set_client_size(0, 300);
    s.set_client_size(-5, 300);
    EXPECT_EQ(s.state().current_size, (Size{200, 150}));
    s.set_client_size(640, 480);
    EXPECT_TRUE(pumped_until(s, [&] { return x.size_of(w) == Xvfb::Geometry{640, 480}; }));
    // Leaves time for late events of the program's own resize, which must not come back as a user
    // resize.
    for (int i = 0; i < 10; ++i) s.pump();
    EXPECT_EQ(s.take_user_resize(), std::nullopt);

    // Two resizes in a row leave one pending size, the latest, and taking it empties the slot.
    x.resize(w, 700, 500);
    x.resize(w, 720, 510);
    EXPECT_TRUE(pumped_until(s, [&] { return s.state().pending_resize == Size{720, 510}; }));
    EXPECT_EQ(s.take_user_resize(), (Size{720, 510}));
    EXPECT_EQ(s.take_user_resize(), std::nullopt);
    EXPECT_EQ(s.state().current_size, (Size{720, 510}));

    // A close request sets a flag that further pumps do not clear. The window stays until the
    // surface is reset.
    x.close(w);
    EXPECT_TRUE(pumped_until(s, [&] { return s.close_requested(); }));
    for (int i = 0; i < 5; ++i) s.pump();
    EXPECT_TRUE(s.close_requested());
    EXPECT_EQ(x.find_window(kGlfwClass), w);  // still open

    // Tried while the first surface is still alive, and expected to fail with an error text
    // instead of a window.
    auto second = default_surface::run_default_surface("Editor", 880, 560);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("the window system: ")) << second.error();
    made->reset();
    EXPECT_TRUE(eventually([&] { return x.find_window(kGlfwClass) == 0; }));
}

TEST(Win32SurfaceWindow, PlainWindowsOfOneClass) {
    Xvfb x;
    auto small = win32_surface::create_window("Klein ✓", 100, 100);
    // The length is given because a plain C string would end at the NUL: 5 bytes for "Groß", 1 for
    // the NUL and 6 for "hidden" make 12. The window title stops at the NUL.
    auto large = win32_surface::create_window(std::string("Groß\0hidden", 12), 880, 560);
    ASSERT_TRUE(small && large);
    const ::Window a = static_cast<::Window>((*small)->parent_window());
    const ::Window b = static_cast<::Window>((*large)->parent_window());
    EXPECT_EQ(x.size_of(a), (Xvfb::Geometry{200, 150}));
    EXPECT_EQ(x.size_of(b), (Xvfb::Geometry{880, 560}));
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(x.display(), b, &name));
    EXPECT_STREQ(name, "Groß");
    // XFetchName hands over memory that the caller releases with XFree.
    XFree(name);

    (*small)->set_client_size(0, 300);
    (*small)->set_client_size(300, -1);
    (*small)->set_client_size(100, 80);  // no floor after creation
    // The two calls with a side of 0 or -1 leave no trace, and 100 by 80 is below the creation
    // floor of 200 by 150.
    EXPECT_TRUE(eventually([&] { return x.size_of(a) == Xvfb::Geometry{100, 80}; }));
    EXPECT_EQ((*small)->take_user_resize(), std::nullopt);
    EXPECT_EQ((*small)->scale_factor(), 1.0);

    x.close(a);
    EXPECT_TRUE(pumped_until(**small, [&] { return (*small)->close_requested(); }));
    // Asking again keeps the flag set, and the other window of the same class must not receive the
    // request.
    x.close(a);
    (*small)->pump();
    EXPECT_TRUE((*small)->close_requested());
    EXPECT_FALSE((*large)->close_requested());
    EXPECT_EQ(x.find_window(kWin32Class) != 0, true);
    small->reset();
    large->reset();
    EXPECT_TRUE(eventually([&] { return x.find_window(kWin32Class) == 0; }));
}

}  // namespace
}  // namespace ostrel_test

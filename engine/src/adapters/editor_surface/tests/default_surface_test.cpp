/*
 * Checks the size floor and the state record without opening a real window. Events go straight
 * into handle_event, with a counting maker in place of the GLFW loop, so neither GLFW nor its
 * queue takes part.
 */
#include "adapters/editor_surface/default_surface.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace default_surface {
namespace {

// Stands in for the event loop: it counts the requests and keeps the last size asked for, even
// when it is set to fail.
class CountingMaker final : public WindowMaker {
public:
    struct Window final : SurfaceWindow {
        std::uintptr_t x11_window() override { return 1; }
        void set_client_size(Size) override {}
        void set_resizable(bool) override {}
        double scale_factor() override { return 1.0; }
    };
    std::expected<std::unique_ptr<SurfaceWindow>, std::string> make_window(const std::string&, Size size) override {
        ++made;
        asked = size;
        if (fail) return std::unexpected(std::string("no visual"));
        return std::unique_ptr<SurfaceWindow>(new Window());
    }
    int made = 0;
    Size asked;
    bool fail = false;
};

TEST(DefaultSurfaceState, FloorsTheFirstSizeOnlyBelowTheMinimum) {
    struct Case {
        std::int32_t w, h;
        Size want;
    };
    // The cases sit on both sides of the limit: 200 x 150 and 201 x 151 both come back unchanged,
    // and zero or negative sides are raised to the minimum.
    for (const Case& c : std::vector<Case>{{150, 100, {200, 150}}, {0, -3, {200, 150}}, {200, 150, {200, 150}},
                                           {201, 151, {201, 151}}, {880, 560, {880, 560}}}) {
        EXPECT_EQ(floored_size(c.w, c.h), c.want) << c.w << "x" << c.h;
    }
}

TEST(DefaultSurfaceState, NotificationsChangeTheRecordAsTabled) {
    const Size start{880, 560};
    struct Case {
        const char* name;
        std::vector<SurfaceEvent> events;
        std::optional<Size> pending_resize;
        std::optional<double> pending_scale;
        bool close;
    };
    // No case contains a resume, so the maker is not called and the window must stay empty
    // throughout.
    const std::vector<Case> cases = {
        {"resize equal to the current size", {Resized{880, 560}}, std::nullopt, std::nullopt, false},
        {"the latest differing size wins", {Resized{700, 500}, Resized{720, 510}}, Size{720, 510}, std::nullopt, false},
        {"back to the current size keeps the pending one", {Resized{700, 500}, Resized{880, 560}}, Size{700, 500},
         std::nullopt, false},
        {"the latest scale wins", {ScaleChanged{1.5}, ScaleChanged{2.0}}, std::nullopt, 2.0, false},
        {"a second close leaves it set", {CloseAsked{}, CloseAsked{}}, std::nullopt, std::nullopt, true},
        {"other notifications change nothing", {OtherEvent{}, OtherEvent{}}, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        CountingMaker maker;
        DefaultSurfaceState s("Plugin", start);
        for (const auto& e : c.events) s.handle_event(e, maker);
        EXPECT_EQ(s.pending_resize, c.pending_resize) << c.name;
        EXPECT_EQ(s.pending_scale, c.pending_scale) << c.name;
        EXPECT_EQ(s.close_requested, c.close) << c.name;
        // Notifications only fill the pending values; the known size moves when a resize is taken
        // or set through the surface.
        EXPECT_EQ(s.current_size, start) << c.name;
        EXPECT_FALSE(s.window) << c.name;
    }
}

TEST(DefaultSurfaceState, ResumeMakesOneWindowOfTheFirstSize) {
    CountingMaker maker;
    DefaultSurfaceState s("Plugin", Size{880, 560});
    s.handle_event(Resumed{}, maker);
    // The address is kept to show that the second resume leaves the same window in place rather
    // than replacing it with an equal one.
    SurfaceWindow* first = s.window.get();
    s.handle_event(Resumed{}, maker);
    EXPECT_EQ(maker.made, 1);
    EXPECT_EQ(maker.asked, (Size{880, 560}));
    EXPECT_EQ(s.window.get(), first);
    EXPECT_FALSE(s.window_error);
}

// The maker's bare "no visual" must arrive in the record with the prefix that create_window adds,
// and no window may be set.
TEST(DefaultSurfaceState, AFailedWindowLeavesItsText) {
    CountingMaker maker;
    maker.fail = true;
    DefaultSurfaceState s("Plugin", Size{880, 560});
    s.handle_event(Resumed{}, maker);
    EXPECT_FALSE(s.window);
    EXPECT_EQ(s.window_error, "the editor window: no visual");
}

}  // namespace
}  // namespace default_surface

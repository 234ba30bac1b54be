/*
 * Checks the application context: its fixed configuration, the stack size of the thread that
 * builds it, and the process exit when the builder throws. The two builders here are handed to
 * build_context_on_thread in place of its default.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app_context.hpp"

namespace {

// Carries the size out of the builder, whose return value is the context itself.
std::size_t g_stack = 0;

corvane_lib::AppContext measuring_builder() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &g_stack);
    pthread_attr_destroy(&attr);
    return corvane_lib::generate_context();
}

corvane_lib::AppContext throwing_builder() { throw std::runtime_error("broken"); }

TEST(AppContext, ConfigurationHasNoUpdater) {
    auto c = corvane_lib::build_context_on_thread();
    EXPECT_EQ(c.config.product_name, "corvane");
    EXPECT_EQ(c.config.version, "0.1.0");
    EXPECT_EQ(c.config.identifier, "com.menthil.corvane");
    EXPECT_FALSE(corvane_lib::updater_enabled(c.config));
    // The entry's presence is what counts; an empty object is enough.
    c.config.plugins["updater"] = "{}";
    EXPECT_TRUE(corvane_lib::updater_enabled(c.config));
}

TEST(AppContext, BuiltOnAnEightMebibyteStack) {
    corvane_lib::build_context_on_thread(measuring_builder);
    EXPECT_EQ(g_stack, corvane_lib::kContextStackBytes);
    // 8 * 1024 * 1024, written out so that a changed constant fails.
    EXPECT_EQ(g_stack, 8388608u);
}

TEST(AppContextDeathTest, FailingBuilderEndsWith101) {
    EXPECT_EXIT(corvane_lib::build_context_on_thread(throwing_builder), testing::ExitedWithCode(101),
                "the generated application context panicked during creation");
}

}  // namespace

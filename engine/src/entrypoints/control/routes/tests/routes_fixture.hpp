#pragma once
// A real engine service on the null device and a studio root in a temporary
// folder, for tests that run the route dispatcher in-process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "application/service/engine_service.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "testing/support.hpp"

namespace routes_test {

class EngineAndRoot : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("LOCALAPPDATA", (tmp.path() / "local").string());
        env.unset("CORVANE_NO_JOURNAL");
        env.unset("CORVANE_TRACE");
        auto made = service::create_engine_service(service::NullChoice{256, 0, 2, 48000});
        ASSERT_TRUE(made) << made.error().to_message();
        services.engine = std::move(*made);
        root = tmp.path() / "root";
    }

    std::filesystem::path studio(const std::string& song) const { return root / song / "studio"; }

    testing_support::TempDir tmp;
    testing_support::ScopedEnv env;
    routes::Services services;
    std::filesystem::path root;
};

}  // namespace routes_test

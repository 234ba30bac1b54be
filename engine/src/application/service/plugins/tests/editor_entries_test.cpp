// The reader's "param" lines reach the instrument family's editor entry: the
// running instrument's status and the held project follow the editor.
#include <gtest/gtest.h>

#include "application/service/engine_service.hpp"
#include "application/service/live/inserts_api.hpp"
#include "application/service/live/instrument_api.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "application/service/plugins/tests/fake_editor.hpp"
#include "testing/support.hpp"

namespace {

using ostrel_client::EditorTarget;

// Lets a scripted editor print two parameter lines right after its ready line and checks where the
// values land. Project and instrument status of track 2 are filled first, then the two apply
// functions are connected, and only then is the editor opened, so the lines find both the state
// and the entries in place. The finite value must reach status and project alike, the other one
// neither.
TEST(EditorHostEntries, InstrumentParameterFromTheEditor) {
    testing_support::TempDir dir("editor-entries");
    testing_support::ScopedEnv env;
    fake_helper::EditorScript script;
    script.after_first = "echo 'param 3 0.625'; echo 'param 4 nan'";
    env.set("CORVANE_OSTREL", fake_helper::write_editor(dir.path(), script).string());

    auto made = service::create_engine_service(service::engine_null_choice());
    ASSERT_TRUE(made.has_value());
    auto svc = *made;
    {
        auto g = service::lock_service(*svc);
        control::ProjectRequest project = service::empty_project();
        control::TrackRequest keys;
        keys.id = 2;
        keys.instrument = control::InstrumentRequest{"vst3", "/modules/Piano.vst3", {{"3", 0.1}, {"4", 0.2}}, ""};
        project.tracks = {keys};
        g->project = project;
        auto& status = g->instrument_status[2];
        status.kind = "vst3";
        for (const char* id : {"3", "4"}) {
            inserts::ParameterInfo p;
            p.id = id;
            // The status starts both ids at 0.1, while the project holds 0.2 for id 4, so the last
            // checks tell the two stores apart.
            p.value = 0.1;
            status.parameters.push_back(p);
        }
    }
    ostrel_client::connect_param_entries(*svc, &inserts_api::apply_editor_insert_param,
                                         &inserts_api::apply_editor_instrument_param);
    ostrel_client::OpenRequest r;
    r.target = EditorTarget::for_instrument(2);
    r.plugin_path = "/modules/Piano.vst3";
    r.title = "T";
    ASSERT_EQ(ostrel_client::open_editor(svc, r), true);
    auto value_of = [&](std::size_t k) {
        auto g = service::lock_service(*svc);
        return g->instrument_status[2].parameters[k].value;
    };
    ASSERT_TRUE(fake_helper::eventually([&] { return value_of(0) == 0.625; }));
    // The "nan" line comes after the one already applied; the pause gives it time to arrive, as a
    // change that must not happen cannot be polled for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(value_of(1), 0.1);  // not a finite value: dropped
    auto g = service::lock_service(*svc);
    EXPECT_EQ(g->project->tracks[0].instrument->params[0].value, 0.625);
    EXPECT_EQ(g->project->tracks[0].instrument->params[1].value, 0.2);
}

}  // namespace

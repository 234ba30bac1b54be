/*
 * Gathers the settings, embedded pages and script digests into one value, and can run that work on
 * a thread with a stack size of its own. The caller's stack frame holds the job both threads
 * share: the builder goes in, and a context or a failure flag comes out. The caller reads it only
 * after the join, so no lock is needed.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "script_digests.hpp"
#include "updater.hpp"

namespace corvane_lib {

AppContext generate_context() {
    AppContext c;
    c.config.product_name = "corvane";
    c.config.version = "0.1.0";
    c.config.identifier = "com.menthil.corvane";
    if (auto updater = updates::plugin_settings()) c.config.plugins["updater"] = *updater;
    c.assets = embedded_files::files();
    c.script_digests = shell_script_digests();
    return c;
}

bool updater_enabled(const AppConfig& config) { return config.plugins.contains("updater"); }

namespace {

struct ContextJob {
    ContextBuilder builder;
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = job->builder();
    } catch (...) {
        // An exception leaving a thread's start function would terminate the process at once, so
        // it becomes a flag that the caller turns into a message and exit status.
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

AppContext build_context_on_thread(ContextBuilder builder) {
    ContextJob job;
    job.builder = builder;
    pthread_attr_t attr;
    pthread_t thread;
    bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                pthread_create(&thread, &attr, build_context_thread, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!made) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_setname_np(thread, "context-create");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

}  // namespace corvane_lib

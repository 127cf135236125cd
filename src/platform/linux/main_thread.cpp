/*
 * Runs a job on the thread that owns GLib's default main context, at once when the caller is that
 * thread, otherwise through a one-shot source that deletes its heap copy of the job.
 */
#include "platform/main_thread.h"

#include <glib.h>

namespace kavro {

void post_to_main_loop(std::function<void()> job) {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) return job();
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, behind other default work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, main);
    g_source_unref(source);
}

}  // namespace kavro

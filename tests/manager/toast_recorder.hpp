// A stand-in for the main window: records the toasts the manager asks it to show (a problem by its
// sentence).
#pragma once

#include <string>
#include <vector>

#include <glib-object.h>

#include "toaster.hpp"

G_BEGIN_DECLS
#define TEST_TYPE_TOAST_RECORDER (test_toast_recorder_get_type())
G_DECLARE_FINAL_TYPE(TestToastRecorder, test_toast_recorder, TEST, TOAST_RECORDER, GObject)
G_END_DECLS

struct _TestToastRecorder {
    GObject parent_instance;
    std::vector<std::string>* toasts;
};

static void test_toast_recorder_add_toast(VelmoraToaster* self, const char* title) {
    TEST_TOAST_RECORDER(self)->toasts->emplace_back(title);
}

// A problem is recorded by its whole sentence, the part that says what went wrong.
static void test_toast_recorder_add_problem(VelmoraToaster* self, const char*, const char* message) {
    TEST_TOAST_RECORDER(self)->toasts->emplace_back(message);
}

static void test_toast_recorder_toaster_init(VelmoraToasterInterface* iface) {
    iface->add_toast = test_toast_recorder_add_toast;
    iface->add_problem = test_toast_recorder_add_problem;
}

G_DEFINE_FINAL_TYPE_WITH_CODE(TestToastRecorder, test_toast_recorder, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(VELMORA_TYPE_TOASTER, test_toast_recorder_toaster_init))

static void test_toast_recorder_finalize(GObject* object) {
    delete TEST_TOAST_RECORDER(object)->toasts;
    G_OBJECT_CLASS(test_toast_recorder_parent_class)->finalize(object);
}

static void test_toast_recorder_class_init(TestToastRecorderClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = test_toast_recorder_finalize;
}

static void test_toast_recorder_init(TestToastRecorder* self) { self->toasts = new std::vector<std::string>(); }

namespace velmora::testing {

inline TestToastRecorder* make_toast_recorder() {
    return TEST_TOAST_RECORDER(g_object_new(TEST_TYPE_TOAST_RECORDER, nullptr));
}

inline const std::vector<std::string>& toasts_of(TestToastRecorder* recorder) { return *recorder->toasts; }

}  // namespace velmora::testing

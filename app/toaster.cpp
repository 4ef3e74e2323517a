/*
 * Registers the VelmoraToaster interface and two wrappers that check their arguments and then call
 * the implementing class's slot; a slot left null makes that call do nothing.
 */
#include "toaster.hpp"

G_DEFINE_INTERFACE(VelmoraToaster, velmora_toaster, G_TYPE_OBJECT)

static void velmora_toaster_default_init(VelmoraToasterInterface*) {}

void velmora_toaster_add_toast(VelmoraToaster* self, const char* title) {
    // On a non-toaster or a null argument, g_return_if_fail logs a critical and returns without
    // calling the slot.
    g_return_if_fail(VELMORA_IS_TOASTER(self));
    g_return_if_fail(title != nullptr);
    auto* iface = VELMORA_TOASTER_GET_IFACE(self);
    if (iface->add_toast != nullptr) iface->add_toast(self, title);
}

void velmora_toaster_add_problem(VelmoraToaster* self, const char* title, const char* message) {
    g_return_if_fail(VELMORA_IS_TOASTER(self));
    g_return_if_fail(title != nullptr && message != nullptr);
    auto* iface = VELMORA_TOASTER_GET_IFACE(self);
    if (iface->add_problem != nullptr) iface->add_problem(self, title, message);
}

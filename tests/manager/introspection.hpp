// Checks a GObject class's properties against a table: names in order, value types, defaults,
// ranges and flags.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib-object.h>

namespace velmora::testing {

// One expected property of a class. The table must list its rows in the order that
// g_object_class_list_properties returns the properties. The minimum and maximum are compared only
// for int, uint and double specs and are ignored for any other type.
struct PropertyRow {
    std::string name;
    GType type;
    std::string default_value;  // as GValue transforms it to text; "(null)" for a NULL string
    double minimum = 0;         // numeric properties only
    double maximum = 0;
};

// A string default is returned as it is, and a NULL one as "(null)". Any other type goes through
// GLib's transform to text, so a FALSE boolean gives "FALSE", an int of -1 gives "-1" and a double
// of 0 gives "0.000000".
inline std::string default_text(GParamSpec* pspec) {
    const GValue* value = g_param_spec_get_default_value(pspec);
    if (G_VALUE_HOLDS_STRING(value)) return g_value_get_string(value) ? g_value_get_string(value) : "(null)";
    GValue text = G_VALUE_INIT;
    g_value_init(&text, G_TYPE_STRING);
    g_value_transform(value, &text);
    std::string out = g_value_get_string(&text);
    g_value_unset(&text);
    return out;
}

inline void expect_properties(GType type, const std::vector<PropertyRow>& table) {
    // Taking a reference on the class makes sure its properties are installed even when no
    // instance of the type exists yet.
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
    guint count = 0;
    GParamSpec** specs = g_object_class_list_properties(klass, &count);
    // A count mismatch ends the check here, so table[i] below never reads past the end of the
    // table.
    ASSERT_EQ(count, table.size());
    for (guint i = 0; i < count; ++i) {
        GParamSpec* pspec = specs[i];
        const auto& row = table[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pspec->name, row.name);
        EXPECT_EQ(pspec->value_type, row.type);
        EXPECT_EQ(default_text(pspec), row.default_value);
        // The property must be both readable and writable, not just one of the two.
        EXPECT_EQ(pspec->flags & G_PARAM_READWRITE, G_PARAM_READWRITE);
        // Every set notifies: no property defers its notification to its setter.
        EXPECT_EQ(pspec->flags & G_PARAM_EXPLICIT_NOTIFY, 0);
        // GLib returns the name as the nick when none was given, so this checks that no nick or
        // blurb was set.
        EXPECT_EQ(g_param_spec_get_nick(pspec), std::string(row.name));
        EXPECT_EQ(g_param_spec_get_blurb(pspec), nullptr);
        // The bounds are compared as doubles. INT_MIN, INT_MAX and UINT_MAX all convert to double
        // exactly.
        if (G_IS_PARAM_SPEC_INT(pspec)) {
            EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->minimum, row.minimum);
            EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->maximum, row.maximum);
        } else if (G_IS_PARAM_SPEC_UINT(pspec)) {
            EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->minimum, row.minimum);
            EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->maximum, row.maximum);
        } else if (G_IS_PARAM_SPEC_DOUBLE(pspec)) {
            EXPECT_EQ(G_PARAM_SPEC_DOUBLE(pspec)->minimum, row.minimum);
            EXPECT_EQ(G_PARAM_SPEC_DOUBLE(pspec)->maximum, row.maximum);
        }
    }
    g_free(specs);
    g_type_class_unref(klass);
}

}  // namespace velmora::testing

#pragma once
// Helpers shared by the tree builder and the walks: where a row's field
// lives, and the typed reads and writes of the value parameters.
#include "params/decoder_tree_table.h"

class CommonBase;
class Param;

// The start of the record a field belongs to, or null for FieldOwner::None.
char* fieldRecord(tree::FieldOwner owner, CommonBase& top, GpsStatusValues& status);

// Typed access to a row's field.
bool fieldBool(const tree::FieldRef& field, char* record);
double fieldNumber(const tree::FieldRef& field, char* record);
const char* fieldText(const tree::FieldRef& field, char* record);

// Copies a parameter's value into its field. Texts are copied only when the
// parameter's text changed since the last copy (the change mark is taken),
// cut to the field's capacity and always terminated.
void copyParameterToField(Param& param, const tree::FieldRef& field, char* record);

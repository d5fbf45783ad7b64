/*
 * Finds an ID's name by binary search, which needs the catalogue rows sorted by ascending ID.
 */
#include "catalogue/parameter_id_names.h"

#include <algorithm>

#include "catalogue/catalogue_data.h"

const char* parameterIdName(int32_t id)
{
    using catalogue_data::kParameterIdNameCount;
    using catalogue_data::kParameterIdNames;
    using catalogue_data::ParameterIdNameRow;

    const ParameterIdNameRow* end = kParameterIdNames + kParameterIdNameCount;
    const ParameterIdNameRow* row = std::lower_bound(
        kParameterIdNames, end, id, [](const ParameterIdNameRow& r, int32_t key) { return r.id < key; });
    // For an ID without a row the search stops at the next larger one or at the end.
    if (row != end && row->id == id)
        return row->name;
    return "Unknown ID";
}

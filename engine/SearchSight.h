#pragma once

// What a search of the bus saw, for each front-end to put in its own words
// (UpdateTexts has the shared ones).
// Thread: any; a value.
enum class SearchSight
{
    nothing,
    one,
    several
};

#pragma once
#include <functional>

// Runs build, the making of widgets, with Qt's plugins out of sight; they are found
// again as it returns, and load when first needed.
void buildWithoutPlugins(const std::function<void()> &build);

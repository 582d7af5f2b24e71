/*
 * Keeps one process-wide hook table, replaced whole on install.
 */
#include "core/library/library_neighbours.h"

namespace tovi {
namespace {

// Members are null until installed; check before calling.
LibraryNeighbours g_installed;

}  // namespace

void install_library_neighbours(LibraryNeighbours neighbours) { g_installed = neighbours; }

const LibraryNeighbours& library_neighbours() { return g_installed; }

}  // namespace tovi

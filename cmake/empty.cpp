// Placeholder translation unit for a subsystem library that has no sources yet.
namespace vrk::detail {
int emptyLibraryAnchor() { return 0; }
}  // namespace vrk::detail

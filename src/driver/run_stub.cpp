// Placeholder until the run flow lands.
namespace qm {
void run_placeholder() {}
}  // namespace qm

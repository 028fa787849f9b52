"""Who owns what across ``process``: the returned proxy owns its spill, the
input keeps its own, and many calls leak neither references nor memory."""

import gc
import sys

import pytest

SOAK_CALLS = 10_000
# Calls made before the memory baseline is taken, so that caches, the
# allocator's pools and cling's first-use work are warm.
SOAK_WARM_UP = 500
# A native spill copy leaked per call would grow the process by tens of
# MiB over the soak; the allocator's own growth stays well below this.
SOAK_RSS_GROWTH_LIMIT = 4 * 1024 * 1024
# One Python object leaked per call (a dictionary copy, a reference to a
# value) would add SOAK_CALLS blocks; caches add a few hundred at most.
SOAK_BLOCK_GROWTH_LIMIT = SOAK_CALLS // 10


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.parametrize("refused", [False, True], ids=["seeded", "error record"])
def test_deleting_the_result_deletes_its_spill(seeding_map, spill, representation, live_data, refused):
    given = 5 if refused else representation.make(spill)
    gc.collect()
    alive = live_data()
    result = seeding_map.process(given)
    assert live_data() == alive + 1
    del result
    gc.collect()
    assert live_data() == alive


def test_results_are_independent_spills(seeding_map, spill, representation, spill_json):
    given = representation.make(spill)
    first, second = seeding_map.process(given), seeding_map.process(given)
    first.GetSpill().SetRunNumber(-1)
    assert spill_json(second)["run_number"] == spill["run_number"]


@pytest.mark.soak
def test_many_calls_leave_references_and_memory_flat(seeding_map, spill, representation, live_data, spill_json):
    given = representation.make(spill)
    references = sys.getrefcount(given)
    gc.collect()
    alive = live_data()
    for _ in range(SOAK_WARM_UP):
        seeding_map.process(given)
    gc.collect()
    baseline, blocks = resident_bytes(), sys.getallocatedblocks()
    for _ in range(SOAK_CALLS):
        result = seeding_map.process(given)
    assert spill_json(result)["errors"] == {}
    del result
    gc.collect()
    growth, block_growth = resident_bytes() - baseline, sys.getallocatedblocks() - blocks

    print(
        f"{representation.name}: over {SOAK_CALLS} calls RSS grew {growth / 1024:.0f} KiB, "
        f"Python blocks {block_growth:+d}"
    )
    assert sys.getrefcount(given) == references
    assert live_data() == alive
    assert growth < SOAK_RSS_GROWTH_LIMIT
    assert block_growth < SOAK_BLOCK_GROWTH_LIMIT

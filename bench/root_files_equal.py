"""Whether two ROOT outputs of kelm-seed hold the same data, whatever their
layout (baskets, clusters, compression): every column of the flat trees as
uproot reads it, and every spill of the kelm tree as JSON text. The check
for a change to how the writer lays a file out: write a generated run with
the build before it and with the build after, then

  .venv/bin/python bench/root_files_equal.py BEFORE.root AFTER.root

It prints what it compared, and the layout of each file (baskets per tree,
size); it exits 1 at the first difference, naming it.
"""

import argparse
import os
import sys

import awkward as ak
import uproot

FLAT_TREES = ("seeds", "spills")
DATA_TREE = "kelm"


def flat_difference(before, after):
    """The first column of the flat trees that differs, as text, or None."""
    for tree in FLAT_TREES:
        a, b = before[tree], after[tree]
        names = a.keys()
        if names != b.keys() or a.num_entries != b.num_entries:
            return f"{tree}: branches or entries differ"
        for name in names:
            # As text, so that NaN equals NaN.
            if repr(ak.to_list(a[name].array())) != repr(ak.to_list(b[name].array())):
                return f"{tree}.{name} differs"
        print(f"{tree}: {a.num_entries} entries, {len(names)} columns equal")
    return None


def kelm_difference(before, after):
    """The first entry of the kelm trees whose spill differs, as text, or
    None (both files without a kelm tree count as equal)."""
    import KELM

    ROOT = KELM._load()
    files = [ROOT.TFile.Open(path) for path in (before, after)]
    try:
        trees = [root_file.Get(DATA_TREE) for root_file in files]
        if not trees[0] and not trees[1]:
            return None
        if not trees[0] or not trees[1] or trees[0].GetEntries() != trees[1].GetEntries():
            return f"{DATA_TREE}: present in one file only, or entries differ"
        for entry in range(trees[0].GetEntries()):
            texts = []
            for tree in trees:
                if tree.GetEntry(entry) <= 0:
                    return f"{DATA_TREE} entry {entry} cannot be read"
                texts.append(KELM.data_to_json(tree.data))
            if texts[0] != texts[1]:
                return f"{DATA_TREE} entry {entry} differs"
        print(f"{DATA_TREE}: {trees[0].GetEntries()} spills equal")
        return None
    finally:
        for root_file in files:
            root_file.Close()


def layout(path, root_file):
    trees = [tree for tree in (DATA_TREE, *FLAT_TREES) if tree in root_file]
    baskets = {tree: sum(branch.num_baskets for branch in root_file[tree].itervalues(recursive=True)) for tree in trees}
    return f"{path}: {os.path.getsize(path) / 1e6:.2f} MB, baskets {baskets}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    args = parser.parse_args()
    with uproot.open(args.before) as before, uproot.open(args.after) as after:
        difference = flat_difference(before, after)
        for path, root_file in ((args.before, before), (args.after, after)):
            print(layout(path, root_file))
    difference = difference or kelm_difference(args.before, args.after)
    if difference:
        print(f"DIFFERENT: {difference}")
        return 1
    print("the same data")
    return 0


if __name__ == "__main__":
    sys.exit(main())

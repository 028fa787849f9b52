"""What kelm-seed tells a person: the listing of seeds per event, the run
summary and the progress bar. All of it works on spill digests (see
KELM.runner.digest_spill)."""

import time

from KELM import TrackModel

# Names of the seed state parameters, by track model.
STATE_NAMES = {TrackModel.helical: ("x", "px", "y", "py", "q/pz"),
               TrackModel.straight: ("x", "dx/dz", "y", "dy/dz")}
MODEL_NAMES = {model: model.name for model in TrackModel}


def plural(count, word):
    """``count`` and ``word``, with an s unless the count is one."""
    return f"{count} {word}" + ("" if count == 1 else "s")


def seed_line(number, seed):
    """One listing line of a seed digest: tracker, model, and each state
    value with its standard deviation."""
    tracker, model, state, sigmas = seed
    names = STATE_NAMES.get(model, tuple(f"p{i}" for i in range(len(state))))
    values = "  ".join(f"{name} {value:.6g} ± {sigma:.3g}" for name, value, sigma in zip(names, state, sigmas))
    return f"    seed {number}: tracker {tracker} {MODEL_NAMES.get(model, f'model {model}')}  {values}"


def spill_listing(index, digest):
    """The listing lines of one seeded spill, the index-th of the input."""
    header = (f"spill {index}: run {digest['run_number']} spill {digest['spill_number']}, "
              f"{digest['daq_event_type'] or 'no DAQ event type'}")
    events = digest["events"]
    lines = [header + (", no event list" if events is None else f", {plural(len(events), 'event')}")]
    for module, messages in sorted(digest["errors"].items()):
        for message in messages:
            lines.append(f"  error from {module}: {message}")
    for number, event in enumerate(events or []):
        if event is None:
            lines.append(f"  event {number}: no tracker record")
            continue
        lines.append(f"  event {number}: {event['helical']} helical, {event['straight']} straight, "
                     f"{plural(len(event['seeds']), 'seed')}")
        lines.extend(seed_line(i, seed) for i, seed in enumerate(event["seeds"]))
    return lines


class Summary:
    """Counts over a run's seeded spills."""

    def __init__(self):
        self.spills = 0
        self.physics_spills = 0
        self.events = 0
        self.events_without_tracker = 0
        self.tracks = {"helical": 0, "straight": 0}
        self.seeds = {"helical": 0, "straight": 0, "other": 0}
        self.error_spills = 0

    def add(self, digest):
        """Counts one seeded spill."""
        self.spills += 1
        self.physics_spills += digest["daq_event_type"] == "physics_event"
        self.error_spills += bool(digest["errors"])
        for event in digest["events"] or []:
            self.events += 1
            if event is None:
                self.events_without_tracker += 1
                continue
            self.tracks["helical"] += event["helical"]
            self.tracks["straight"] += event["straight"]
            for seed in event["seeds"]:
                self.seeds[MODEL_NAMES.get(seed[1], "other")] += 1

    def lines(self, seconds):
        """The summary as text lines, for a run that took ``seconds``."""
        rate = self.spills / seconds if seconds > 0 else float("inf")
        seeds = f"helical {self.seeds['helical']}, straight {self.seeds['straight']}"
        if self.seeds["other"]:
            seeds += f", other {self.seeds['other']}"
        return [
            "summary:",
            f"  spills read          {self.spills}",
            f"  physics spills       {self.physics_spills}",
            f"  events               {self.events} ({self.events_without_tracker} without a tracker record)",
            f"  tracks               helical {self.tracks['helical']}, straight {self.tracks['straight']}",
            f"  seeds                {seeds}",
            f"  spills with errors   {self.error_spills}",
            f"  time                 {seconds:.2f} s, {rate:.0f} spills per second",
        ]


class ProgressBar:
    """A one-line progress bar on a terminal stream, redrawn at most ten
    times a second, shown only once the run has taken longer than ``delay``
    seconds (0 shows it at once)."""

    WIDTH = 30

    def __init__(self, stream, total, delay=1.0):
        self.stream = stream
        self.total = total
        self.delay = delay
        self.start = time.monotonic()
        self.last_draw = None

    def update(self, done):
        """Redraws the bar for ``done`` spills, when it is due."""
        now = time.monotonic()
        if now - self.start < self.delay or (self.last_draw is not None and now - self.last_draw < 0.1):
            return
        self.last_draw = now
        fraction = done / self.total if self.total else 1.0
        filled = int(self.WIDTH * fraction)
        rate = done / (now - self.start) if now > self.start else 0.0
        self.stream.write(f"\r[{'#' * filled}{'.' * (self.WIDTH - filled)}] "
                          f"{done}/{self.total} spills {fraction:4.0%} {rate:6.0f}/s")
        self.stream.flush()

    def finish(self):
        """Clears the bar, if it was drawn."""
        if self.last_draw is not None:
            self.stream.write("\r" + " " * (self.WIDTH + 50) + "\r")
            self.stream.flush()

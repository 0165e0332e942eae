"""Fake `modprobe NAME`: loads a kernel module the state knows (with the
modules it needs) as root; the CAN links a driver brings appear at once or
after a number of link listings."""

import os

import fake_system

KERNEL = os.uname().release  # modprobe names the running kernel's module directory


def load(state, name):
    if name in state["modules"]:
        return
    driver = state["drivers"][name]
    for dependency in driver.get("needs", []):
        if dependency in state["drivers"]:
            load(state, dependency)
    state["modules"].append(name)
    after = driver.get("after_listings", 0)
    for link_name in driver.get("links", []):
        if fake_system.find_link(state, link_name):
            continue
        link = fake_system.new_link(state, link_name, kind="can", controller=name)
        if after:
            state["pending"].append({"link": link, "after_listings": after})
        else:
            state["links"].append(link)


def main(argv):
    fake_system.record("modprobe", argv)
    names = [word for word in argv if not word.startswith("-")]
    if len(names) != 1:
        fake_system.fail("modprobe: ERROR: missing parameters. See -h.", 1)
    name = names[0]
    state = fake_system.load()
    if name not in state["drivers"]:
        fake_system.fail(f"modprobe: FATAL: Module {name} not found in directory /lib/modules/{KERNEL}", 1)
    if name in state["modules"]:
        return
    if not fake_system.running_as_root():
        fake_system.fail(f"modprobe: ERROR: could not insert '{name}': Operation not permitted", 1)
    load(state, name)
    fake_system.save(state)

"""A simulated lift drive: a CiA 402 drive with profile position (mode 1) and
profile velocity (mode 3), a 32-bit digital-input word and six digital-input
configuration objects (0x2400-0x2405).

Control words move the CiA 402 state machine. In Operation Enabled, profile
position takes a new set-point on the rising edge of bit 4 (the move is
instant: the actual position becomes the target and status bit 10, target
reached, is set); profile velocity makes the actual velocity follow the
target. `inputs` is the digital-input word the drive reports (0x60FD).
"""
from sim.canopen_node import OPERATION_ENABLED, Cia402, CanopenNode

CONTROL_WORD, STATUS_WORD = 0x6040, 0x6041
MODE_OF_OPERATION, MODE_DISPLAY = 0x6060, 0x6061
POSITION_ACTUAL, VELOCITY_ACTUAL = 0x6064, 0x606C
TARGET_VELOCITY, DIGITAL_INPUTS, TARGET_POSITION = 0x60FF, 0x60FD, 0x607A
PROFILE_VELOCITY, PROFILE_ACCELERATION, PROFILE_DECELERATION = 0x6081, 0x6083, 0x6084
DI_CONFIG = range(0x2400, 0x2406)
TARGET_REACHED = 0x0400
NEW_SETPOINT = 0x0010


class SimLiftDrive(CanopenNode):
    def __init__(self, node_id=1, position=0, inputs=0):
        super().__init__(node_id)
        self.cia402 = Cia402()
        self.target_reached = False
        add = self.add
        add(CONTROL_WORD, 0, 2)
        add(STATUS_WORD, 0, 2, access="ro")
        add(MODE_OF_OPERATION, 0, 1, signed=True)
        add(MODE_DISPLAY, 0, 1, access="ro", signed=True)
        add(POSITION_ACTUAL, 0, 4, position, access="ro", signed=True)
        add(VELOCITY_ACTUAL, 0, 4, access="ro", signed=True)
        add(TARGET_VELOCITY, 0, 4, signed=True)
        add(DIGITAL_INPUTS, 0, 4, inputs, access="ro")
        add(TARGET_POSITION, 0, 4, signed=True)
        add(PROFILE_VELOCITY, 0, 4)
        add(PROFILE_ACCELERATION, 0, 4)
        add(PROFILE_DECELERATION, 0, 4)
        for index in DI_CONFIG:
            add(index, 0, 2)

    @property
    def state(self):
        return self.cia402.state

    @property
    def inputs(self):
        return self.value(DIGITAL_INPUTS)

    @inputs.setter
    def inputs(self, word):
        self.set(DIGITAL_INPUTS, word)

    def before_read(self, key):
        if key == (STATUS_WORD, 0):
            self.set(STATUS_WORD, self.cia402.statusword(TARGET_REACHED if self.target_reached else 0))

    def after_write(self, key, value, replies):
        if key == (CONTROL_WORD, 0):
            previous = self.cia402.last_control
            self.cia402.control(value)
            enabled = self.state == OPERATION_ENABLED
            if enabled and self.value(MODE_DISPLAY) == 1 and value & NEW_SETPOINT and not previous & NEW_SETPOINT:
                self.set(POSITION_ACTUAL, self.value(TARGET_POSITION))
                self.target_reached = True
            self._follow_velocity()
        elif key == (TARGET_POSITION, 0):
            self.target_reached = False
        elif key == (MODE_OF_OPERATION, 0):
            self.set(MODE_DISPLAY, value)
            self._follow_velocity()
        elif key == (TARGET_VELOCITY, 0):
            self._follow_velocity()
        return replies

    def _follow_velocity(self):
        moving = self.state == OPERATION_ENABLED and self.value(MODE_DISPLAY) == 3
        self.set(VELOCITY_ACTUAL, self.value(TARGET_VELOCITY) if moving else 0)

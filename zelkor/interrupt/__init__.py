"""The process-wide interrupt guard (a stand-in for the package's interrupt
module): ``zelkor.interrupt.interrupt`` holds the record that paced composer
streams read, and ``request()``, ``clear()``, ``requested()`` and
``set_slice_ms(ms)`` to drive it.  Importing ``zelkor.tessel_compose`` binds
it."""

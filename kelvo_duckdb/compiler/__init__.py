"""Query compiler driver, serializers, passes and catalog synchronisation."""

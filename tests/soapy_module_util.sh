#!/usr/bin/env bash
# SoapySDR's own command-line tool against the test module and the simulated
# receivers: listing, the full probe, and a paced stream without overflows.
#   soapy_module_util.sh <module folder>
set -uo pipefail
export SOAPY_SDR_PLUGIN_PATH="$1"
unset SOAPY_SDR_ROOT
fail=0
expect() {  # expect <what> <text> <output>
    if ! grep -qF -- "$2" <<<"$3"; then echo "FAIL: $1: missing '$2'"; fail=1; fi
}

export TQV650_SIM="serial=123456,mode=paced;serial=7,no_access=1"
out=$(timeout 60 SoapySDRUtil --find="driver=tqv650" 2>&1)
expect find "label = TQV650 123456" "$out"
expect find "serial = 123456" "$out"
expect find "label = TQV650  (in use)" "$out"

export TQV650_SIM="serial=123456,mode=paced"
out=$(timeout 60 SoapySDRUtil --probe="driver=tqv650" 2>&1)
for text in "hardware=TQV650" "firmware=225" "Clock sources: internal, gpsdo" \
            "temperature (Device temperature): 45.000000 C" "gps_locked (GPS lock): true" \
            "key=autoatt_correction, units=dB, default=16, type=float, range=[0, 36]" \
            "key=uart_ch2, default=0, type=int" "Stream formats: CF32, CS32, CS16" \
            "Native format: CS16 [full-scale=32768]" "Antennas: HF1, VHF" "Antennas: HF2, ADC1" \
            "ATT gain range: [-28, 7, 1] dB" "PREAMP gain range: [0, 1, 1] dB" \
            "[1.09375, 3.125] MSps" "* adc_overflow: 0"; do
    expect probe "$text" "$out"
done
if grep -qi "error" <<<"$out"; then echo "FAIL: probe printed an error"; fail=1; fi

export TQV650_SIM="serial=123456,mode=paced,rate=2000000"
out=$(timeout -s INT 8 SoapySDRUtil --args="driver=tqv650" --rate=2e6 --direction=RX 2>&1)
expect rate "Msps" "$out"
if sed -n '/Starting stream loop/,$p' <<<"$out" | tail -n +2 | tr -d '|/\\- ' | grep -q "O"; then echo "FAIL: rate test overflowed"; fail=1; fi
[ $fail = 0 ] || echo "$out"
exit $fail

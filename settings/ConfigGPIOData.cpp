/*
 * Moves the contact input and output settings between GPIO_DATA and the web server, with one table
 * behind the labels, the read and the write.
 */
#include "settings/ConfigGPIOData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = GPIO_DATA;
// Inact2 has no row: a read leaves it at the 0 set when the record is cleared, and a write has no
// row to send it by, so a value put there by a caller goes nowhere. That is why 12 members give 11
// rows.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Inact1, Word, LBL_GPI_INACT1),   QEL_FIELD(R, Insig1, Word, LBL_GPI_INSIG1),
    QEL_FIELD(R, Intri, Word, LBL_GPI_INTRI),     QEL_FIELD(R, Indur, Word, LBL_GPI_INDUR),
    QEL_FIELD(R, Insig2, Word, LBL_GPI_INSIG2),   QEL_FIELD(R, Intri2, Word, LBL_GPI_INTRI2),
    QEL_FIELD(R, Indur2, Word, LBL_GPI_INDUR2),   QEL_FIELD(R, Outact1, Word, LBL_GPI_OUTACT1),
    QEL_FIELD(R, Outsig1, Word, LBL_GPI_OUTSIG1), QEL_FIELD(R, Outtri, Word, LBL_GPI_OUTTRI),
    QEL_FIELD(R, Outdur, Word, LBL_GPI_OUTDUR),
};
static_assert(std::size(kFields) == 11);

constexpr settings::Screen kScreen{"ConfigGPIO", "ReadJson_GPIO", "WriteJson_GPIO", kFields};

} // namespace

PyObject* MakeLabels_GPIO(void) noexcept
{
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigGPIO(GPIO_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigGPIO(const GPIO_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
